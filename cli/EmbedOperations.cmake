# Writes OUT: a C++ table of the GraphQL documents in DIR (*.graphql), by
# file name. hub::operations reads it.
file(GLOB files ${DIR}/*.graphql)
list(SORT files)
set(body "")
foreach(file ${files})
  get_filename_component(name ${file} NAME_WE)
  file(READ ${file} text)
  string(APPEND body "        {\"${name}\", R\"pelko_graphql(${text})pelko_graphql\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from cli/operations; do not edit.\n#include \"hub/operations.hpp\"\n\nnamespace cli::hub::operations {\n\nconst std::vector<File>& files() {\n    static const std::vector<File> all{\n${body}    };\n    return all;\n}\n\n}  // namespace cli::hub::operations\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
