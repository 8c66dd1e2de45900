// The texts an operator types for a site or a device: each rule that accepts
// a text gives it back trimmed, plain and accepted again unchanged, and a
// refusal names the rule's own field. The device list's name cursor reads
// back every name it writes, and only as the name it was written for.
//
// The input is split at newlines: the first part goes through every single
// text rule, all parts together through the tag list.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fleet/devices/page.hpp"
#include "fleet/devices/rules.hpp"
#include "support/check.hpp"
#include "text.hpp"

namespace {

using namespace hub::fleet::devices;
using pelko::fuzz::require;

bool trimmed(std::string_view s) {
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    return s.empty() || (!space(s.front()) && !space(s.back()));
}

// A rule accepted `text`: its value is trimmed, plain, and accepted as itself.
template <class Rule>
void holds(std::string_view text, std::string_view field, Rule rule) {
    auto first = rule(text);
    if (!first) {
        require(first.error().field == field, "a refusal names the rule's field", text);
        return;
    }
    const std::string& value = *first;
    require(trimmed(value), "an accepted text is trimmed", value);
    require(value.empty() || hub::text::is_plain(value), "an accepted text is plain", value);
    auto again = rule(value);
    require(again && *again == value, "an accepted text is accepted again as itself", value);
}

void cursor_round_trip(std::string_view text) {
    if (pelko::fuzz::utf8(text)) {
        auto read = page::decode_cursor(page::encode_cursor(text));
        require(read && *read == text, "every name's cursor reads back to the name", text);
    }
    if (auto name = page::decode_cursor(text)) {
        require(pelko::fuzz::utf8(*name), "a cursor reads only to a UTF-8 name", text);
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        require(page::encode_cursor(*name) == lower,
                "a cursor that reads is the hub's own text for its name, in either case", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = pelko::fuzz::text(data, size);
    const auto parts = pelko::fuzz::split(input, '\n');
    const std::string_view first = parts.front();

    holds(first, "name", [](std::string_view t) { return rules::name(t, "name"); });
    holds(first, "name", [](std::string_view t) { return rules::name(t, "site name"); });
    holds(first, "kind", [](std::string_view t) { return rules::kind(t); });
    holds(first, "host", [](std::string_view t) { return rules::text::host(t); });
    for (bool required : {false, true}) {
        holds(first, "ssh.username", [required](std::string_view t) {
            return rules::text::user_name(t, required, "ssh.username", "SSH user name");
        });
    }

    if (auto mac = rules::remote::mac_address(first); mac && *mac) {
        const std::string written = (*mac)->to_string();
        require(written.size() == 17, "a hardware address is written as six pairs", written);
        auto read = MacAddress::from_str(written);
        require(read && *read == **mac, "a written hardware address reads back", written);
    } else if (!mac) {
        require(mac.error().field == "macAddress", "a refused address names its field", first);
    }

    std::vector<std::string> list(parts.begin(), parts.end());
    if (auto tags = rules::tags(list)) {
        for (std::size_t i = 0; i < tags->size(); ++i) {
            const std::string& tag = (*tags)[i];
            require(!tag.empty() && trimmed(tag), "a kept tag is trimmed and not empty", tag);
            require(std::find(tags->begin() + static_cast<std::ptrdiff_t>(i) + 1, tags->end(),
                              tag) == tags->end(),
                    "a kept tag is kept once", tag);
        }
        auto again = rules::tags(*tags);
        require(again && *again == *tags, "kept tags are kept again as they are", input);
    } else {
        require(tags.error().field == "tags", "a refused list names its field", input);
    }

    cursor_round_trip(input);
    return 0;
}
