/*
 * Checks and trims what an operator types for a web interface before it is stored, and compares
 * addresses. validate runs the address and label rules and gathers their problems, while parse_url
 * alone also serves the URLs of HTTP checks. Text is walked by code point rather than by byte, so
 * limits and trimming never split a character. The address comes out as typed apart from the
 * trimming, and the parsed form travels beside it for the host and for comparisons.
 */
#include "fleet/web_interfaces/rules.hpp"

#include <optional>

#include "text.hpp"

namespace hub::fleet::web_interfaces::rules {

namespace {

// Returns a view into the argument, so the caller's text must outlive it. With two leading spaces,
// "a b" and one trailing space, start is 2 and end is 5, which keeps "a b". White text alone
// leaves end equal to start and gives an empty view.
std::string_view trim(std::string_view s) {
    // Leading: walk forward while white.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        auto c = text::next_code_point(s, i);
        if (!c || !text::is_white_space(*c)) {
            break;
        }
        start = i;
    }
    // Trailing: remember where the last non-white character ended.
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        auto c = text::next_code_point(s, i);
        if (!c) {
            end = s.size();  // not UTF-8: leave the rest for the character rule
            break;
        }
        if (!text::is_white_space(*c)) {
            end = i;
        }
    }
    return s.substr(start, end - start);
}

// Hidden characters, white space, or bytes that are not UTF-8.
bool has_refused(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = text::next_code_point(s, i);
        if (!c || text::is_white_space(*c) || text::is_hidden(*c)) {
            return true;
        }
    }
    return false;
}

bool plain_form(std::string_view typed) {
    std::string lower(typed);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    std::string_view rest(lower);
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    if (rest.starts_with('/') || rest.find('\\') != std::string_view::npos) {
        return false;
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    return authority.find('@') == std::string_view::npos;
}

api_errors::FieldError problem(std::string message) {
    return api_errors::FieldError{"url", std::move(message)};
}

// The trimmed label, none when it is blank, or its problem.
std::expected<std::optional<std::string>, api_errors::FieldError> label_rule(
    const std::optional<std::string>& given) {
    if (!given) {
        return std::nullopt;
    }
    const std::string_view t = trim(*given);
    if (t.empty()) {
        return std::nullopt;
    }
    if (!text::is_plain(t)) {
        return std::unexpected(api_errors::FieldError::make(
            "label", "The label cannot contain control characters or text-direction marks."));
    }
    // The limit counts code points, not bytes: 100 two-byte characters fill 200 bytes and still
    // pass, and the 101st is refused.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < t.size(); ++characters) {
        text::next_code_point(t, i);  // valid UTF-8: is_plain said so
    }
    if (characters > kLabelCharacters) {
        return std::unexpected(api_errors::FieldError::make(
            "label",
            "The label must be at most " + std::to_string(kLabelCharacters) + " characters."));
    }
    return std::string(t);
}

}  // namespace

// The first rule that fails decides the message, so the order matters: size, characters, parsing,
// typed form, fragment. The size is measured after trimming, and exactly 2048 bytes still pass.
std::expected<ParsedUrl, api_errors::FieldError> parse_url(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() > kUrlBytes) {
        return std::unexpected(problem("The URL is longer than 2048 bytes."));
    }
    if (has_refused(t)) {
        return std::unexpected(
            problem("The URL cannot contain spaces, control or invisible characters."));
    }
    auto parsed = url::parse(t);
    if (!parsed) {
        return std::unexpected(problem("Enter a full web address."));
    }
    if (!plain_form(t)) {
        return std::unexpected(problem("The URL must start with http:// or https://."));
    }
    if (parsed->fragment) {
        return std::unexpected(problem("The URL cannot contain a fragment."));
    }
    return ParsedUrl{std::string(t), std::move(*parsed)};
}

std::string host_label(const url::Url& u) {
    std::string host = u.hostname();
    // i is the byte offset behind the last character kept, so the cut falls between characters. An
    // ASCII host of 120 letters stops at i = 100, and a shorter one is kept whole.
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < host.size() && kept < kLabelCharacters) {
        // A byte that starts no sequence counts as one character.
        text::next_code_point(host, i);
        ++kept;
    }
    host.resize(i);
    return host;
}

std::expected<NewInterface, std::vector<api_errors::FieldError>> validate(
    const WebInterfaceInput& input) {
    // Both rules run before either result is looked at, so an input with a bad URL and a bad label
    // reports both problems at once.
    auto address = parse_url(input.url);
    auto label = label_rule(input.label);
    std::vector<api_errors::FieldError> problems;
    if (!address) {
        problems.push_back(std::move(address.error()));
    }
    if (!label) {
        problems.push_back(std::move(label.error()));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // The test is on the inner optional: by now the label is known to be valid, but it may be
    // absent or blank.
    std::string chosen = *label ? std::move(**label) : host_label(address->url);
    return NewInterface{std::move(chosen), std::move(address->text), input.open_in};
}

std::expected<fingerprint::CertificateFingerprint, api_errors::FieldError> fingerprint(
    std::string_view text) {
    auto read = fingerprint::CertificateFingerprint::parse(text);
    if (!read) {
        return std::unexpected(api_errors::FieldError::make(
            "fingerprintSha256",
            "Enter 64 hexadecimal digits, with or without colons between byte pairs."));
    }
    return *read;
}

// A text that does not parse, or a URL without an origin, is the same origin as nothing, not even
// itself.
bool same_origin(std::string_view a, std::string_view b) {
    auto ua = url::parse(a);
    auto ub = url::parse(b);
    if (!ua || !ub) {
        return false;
    }
    auto oa = url::origin(*ua);
    auto ob = url::origin(*ub);
    return oa && ob && *oa == *ob;
}

bool is_https(std::string_view text) {
    auto u = url::parse(text);
    return u && u->scheme == "https";
}

}  // namespace hub::fleet::web_interfaces::rules
