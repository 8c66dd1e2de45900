// The marking of text from outside before an assistant reads it: what
// comes out is UTF-8, marked again it stays the same, and the only unseen
// characters it still holds raw are those a registered sequence keeps (a
// joiner, a non-joiner, a variation selector, a tag, the Mongolian vowel
// separator). A quoted text keeps at most its limit of characters.

#include <string>

#include "encoding/text.hpp"
#include "mcp/untrusted.hpp"
#include "support/check.hpp"

namespace {

using pelko::fuzz::require;

bool kept_by_a_sequence(char32_t c) {
    return c == 0x200c || c == 0x200d || c == 0x180e || (c >= 0x180b && c <= 0x180f) ||
           (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xe0100 && c <= 0xe01ef) ||
           (c >= 0xe0020 && c <= 0xe007f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = pelko::fuzz::text(data, size);
    const std::string out = cli::mcp::marked(text);
    for (std::size_t i = 0; i < out.size();) {
        const auto c = encoding::text::next_code_point(out, i);
        require(c.has_value(), "marked text is UTF-8", out);
        const bool unusual_space = (*c >= 0x2000 && *c <= 0x200a) || *c == 0x205f;
        require(!(cli::mcp::is_unseen(*c) || unusual_space) || kept_by_a_sequence(*c),
                "an unseen character stays raw only inside a sequence", out);
    }
    require(cli::mcp::marked(out) == out, "marked text marked again stays the same", out);
    const std::string quoted = cli::mcp::shown(text, 7);
    const std::size_t note = quoted.find("\xe2\x80\xa6[cut: ");
    require(note != std::string::npos || cli::mcp::characters(text) <= 7,
            "a quoted text over its limit is cut", quoted);
    return 0;
}
