# Writes OUT: a sorted C++ table of the variation sequences Unicode registers,
# read from StandardizedVariants.txt and emoji/emoji-variation-sequences.txt
# under DIR. cli::mcp::detail::variation_sequences reads it.
set(sources ${DIR}/StandardizedVariants.txt ${DIR}/emoji/emoji-variation-sequences.txt)
set(pairs "")
foreach(source ${sources})
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${source} is missing: install Debian's unicode-data package (scripts/setup)")
  endif()
  file(STRINGS ${source} lines REGEX "^[0-9A-F]+ [0-9A-F]+ *;")
  if(NOT lines)
    message(FATAL_ERROR "${source} lists no variation sequence")
  endif()
  foreach(line ${lines})
    string(REGEX MATCH "^([0-9A-F]+) ([0-9A-F]+)" pair "${line}")
    set(sequence "")
    foreach(code ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      # Six digits each, so that sorting the texts sorts the code points.
      string(LENGTH ${code} digits)
      math(EXPR pad "6 - ${digits}")
      string(REPEAT "0" ${pad} zeros)
      list(APPEND sequence "0x${zeros}${code}")
    endforeach()
    list(JOIN sequence ", " sequence)
    list(APPEND pairs "{${sequence}}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES pairs)
list(SORT pairs)
list(JOIN pairs ",\n    " body)
file(WRITE ${OUT}.tmp "// Generated from StandardizedVariants.txt and emoji-variation-sequences.txt; do not edit.
#include \"mcp/detail/variation_sequences.hpp\"

namespace cli::mcp::detail {
namespace {

constexpr VariationSequence all[] = {
    ${body},
};

}  // namespace

std::span<const VariationSequence> variation_sequences() {
    return all;
}

}  // namespace cli::mcp::detail
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
