// The free-text redaction that runs before anything is stored or logged:
// what it does not replace it copies byte for byte, in order; it never
// breaks a UTF-8 character (the stored text must stay valid); key files and
// other whole-text secrets leave only the marker; and secrets of the forms it
// knows, written on lines of their own after any text, never come through.

#include <string>

#include "fleet/events/redaction.hpp"
#include "support/check.hpp"

namespace {

using hub::fleet::events::redaction::redact_text;
using hub::fleet::events::redaction::replacement;
using pelko::fuzz::require;

// The output is the input with some spans replaced by the marker.
bool only_replaced(std::string_view input, std::string_view output) {
    std::vector<std::string_view> pieces;
    while (true) {
        auto at = output.find(replacement);
        pieces.push_back(output.substr(0, at));
        if (at == std::string_view::npos) {
            break;
        }
        output.remove_prefix(at + replacement.size());
    }
    if (pieces.size() == 1) {
        return pieces[0] == input;
    }
    if (!input.starts_with(pieces.front()) || !input.ends_with(pieces.back())) {
        return false;
    }
    std::size_t pos = pieces.front().size();
    const std::size_t last = input.size() - pieces.back().size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        auto at = input.find(pieces[i], pos);
        if (at == std::string_view::npos || at + pieces[i].size() > last) {
            return false;
        }
        pos = at + pieces[i].size();
    }
    return pos <= last;
}

std::size_t count(std::string_view text, std::string_view word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = pelko::fuzz::text(data, size);
    const std::string output = redact_text(input);
    require(only_replaced(input, output), "what is not replaced is copied in order",
            std::string(input) + "\n---\n" + output);
    if (pelko::fuzz::utf8(input)) {
        require(pelko::fuzz::utf8(output), "redaction keeps UTF-8 text whole",
                std::string(input) + "\n---\n" + output);
    }
    if (input.find("-----BEGIN") != std::string_view::npos &&
        input.find("PRIVATE KEY") != std::string_view::npos) {
        require(output == replacement, "a text holding a private key is replaced whole", output);
    }

    // Whatever comes before them, secrets on lines of their own are removed.
    constexpr std::string_view secrets[] = {"Zx9Secr3tOne", "Zx9Secr3tTwo", "Zx9Secr3tSix"};
    std::string planted(input);
    planted += "\npassword=";
    planted += secrets[0];
    planted += "\nBearer ";
    planted += secrets[1];
    planted += "\nhttps://op:";
    planted += secrets[2];
    planted += "@db.example\n";
    const std::string cleaned = redact_text(planted);
    for (auto secret : secrets) {
        require(count(cleaned, secret) <= count(input, secret),
                "a known form of secret never passes", planted + "\n---\n" + cleaned);
    }
    return 0;
}
