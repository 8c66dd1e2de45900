// What an RDP device sends as CF_UNICODETEXT clipboard data: no input
// crashes the decoder, a decoded text is valid UTF-8 of at most 1,048,576
// bytes, and encoding it again decodes to the same text.

#include <cstdint>
#include <span>

#include "rdp/clipboard.hpp"
#include "support/check.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pelko::fuzz::require;
    namespace clipboard = gateway::rdp::clipboard;
    auto text = clipboard::decode(std::span<const std::uint8_t>(data, size));
    if (!text) {
        return 0;
    }
    require(text->size() <= clipboard::max_text_bytes, "a text is at most 1 MiB");
    require(gateway::valid_utf8(*text), "a text is UTF-8");
    auto again = clipboard::decode(clipboard::encode(*text));
    require(again && *again == *text, "a text survives its own encoding");
    return 0;
}
