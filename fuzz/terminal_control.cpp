// The terminal's control messages: a text over 256 bytes is always refused;
// whatever reads is a resize within 1 to 1000 cells or a ping, from a text
// whose first byte past white space opens an object; and a resize the hub
// would read is read again from its compact form.

#include <string>

#include "fleet/sessions/terminal/control.hpp"
#include "support/check.hpp"

namespace {

using namespace hub::fleet::sessions::terminal::control;
using pelko::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = pelko::fuzz::text(data, size);
    const Parsed parsed = parse(text);
    if (text.size() > kMaxText) {
        require(parsed == Parsed(Refusal::TooLong), "a text over the limit is refused", text);
        return 0;
    }
    if (std::holds_alternative<Refusal>(parsed)) {
        require(std::get<Refusal>(parsed) != Refusal::TooLong,
                "only a text over the limit is too long", text);
        return 0;
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    require(first != std::string_view::npos && text[first] == '{', "a read message is an object",
            text);
    if (const auto* size_read = std::get_if<Resize>(&parsed)) {
        require(size_read->cols >= 1 && size_read->cols <= kMaxCells && size_read->rows >= 1 &&
                    size_read->rows <= kMaxCells,
                "a read size lies in 1 to 1000", text);
        const std::string compact = R"({"type":"resize","cols":)" +
                                    std::to_string(size_read->cols) + R"(,"rows":)" +
                                    std::to_string(size_read->rows) + "}";
        require(parse(compact) == parsed, "a read size reads again from its compact form", text);
    }
    return 0;
}
