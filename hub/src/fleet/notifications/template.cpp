/*
 * Parses, checks and fills the templates of notification titles and bodies. Template::parse cuts a
 * text into literal pieces and placeholders. field_errors uses it to explain a bad template to the
 * operator, and render uses it to build the final text from the Values taken out of a payload.
 * Length limits count characters rather than bytes, both for the template as written and for the
 * text it produces.
 */
#include "fleet/notifications/template.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "text.hpp"

namespace hub::fleet::notifications::templates {

namespace {

// Must keep the order of the Placeholder enum: name() uses the enum value as an index here, and
// parse casts an index found here back to the enum.
constexpr std::array<std::string_view, 7> kNames = {"device",  "check", "status", "previous",
                                                    "message", "at",    "days"};

// Unicode scalar values; invalid bytes count one each.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a character and are skipped, so "é", stored as C3
        // A9, counts once.
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// Checks the template as written, braces included. Length comes first, so a text that is both too
// long and malformed is reported only as too long.
std::optional<api_errors::FieldError> problem(std::string_view path, std::string_view text,
                                              std::size_t limit) {
    if (characters(text) > limit) {
        return api_errors::FieldError::make(path, fmt::format("Use at most {} characters.", limit));
    }
    auto parsed = Template::parse(text);
    if (parsed) {
        return std::nullopt;
    }
    std::string all;
    for (const std::string& p : placeholder_texts()) {
        all += all.empty() ? p : ", " + p;
    }
    // fmt halves doubled braces, so the operator reads "Write {{ for a { and }} for a }."
    return api_errors::FieldError::make(
        path, fmt::format("{}. Use {}. Write {{{{ for a {{ and }}}} for a }}.",
                          display(parsed.error()), all));
}

// The first `limit` characters of a text (counted as `characters` does).
std::string cut(std::string text, std::size_t limit) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts only where a new character starts, so a multi-byte one is never split: with a
            // limit of 1, "éa" is resized at byte 2 and leaves "é".
            if (n == limit) {
                text.resize(i);
                break;
            }
            ++n;
        }
    }
    return text;
}

std::optional<std::string> text_at(const boost::json::object& o, std::string_view key,
                                   std::size_t limit) {
    const boost::json::value* v = o.if_contains(key);
    // A key that is missing or holds null, a number or another non-string counts as absent, not as
    // an error.
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    const boost::json::string& s = v->get_string();
    return text::clean(std::string_view(s.data(), s.size()), limit);
}

// A JSON number written as a whole number from 0 to 2^32 - 1.
std::optional<std::uint32_t> days_at(const boost::json::object& o) {
    const boost::json::value* v = o.if_contains("days");
    if (v == nullptr) {
        return std::nullopt;
    }
    constexpr std::uint64_t kEnd = std::uint64_t{1} << 32;
    // Boost.JSON parses a whole number as int64 whenever it fits, so a parsed 14 takes the branch
    // below. This one serves values built from unsigned integers and parsed numbers beyond the
    // int64 range, which kEnd then refuses.
    if (v->is_uint64()) {
        return v->get_uint64() < kEnd ? std::optional<std::uint32_t>(v->get_uint64())
                                      : std::nullopt;
    }
    if (v->is_int64()) {
        const std::int64_t d = v->get_int64();
        return d >= 0 && static_cast<std::uint64_t>(d) < kEnd
                   ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(d))
                   : std::nullopt;
    }
    // A number written with a fraction or an exponent ("14.0", "1e3") is
    // not a day count.
    return std::nullopt;
}

// Values are inserted as they are and not parsed again, so a device called "{check}" shows up
// under that very name.
std::string fill(const Template& t, const Values& values, std::size_t limit) {
    std::string out;
    for (const Piece& piece : t.pieces) {
        if (const auto* literal = std::get_if<std::string>(&piece)) {
            out += *literal;
        } else {
            out += values.get(std::get<Placeholder>(piece));
        }
    }
    return cut(std::move(out), limit);
}

}  // namespace

std::string_view name(Placeholder p) {
    return kNames[static_cast<std::size_t>(p)];
}

std::vector<std::string> placeholder_texts() {
    std::vector<std::string> out;
    for (std::string_view n : kNames) {
        out.push_back("{" + std::string(n) + "}");
    }
    return out;
}

std::string display(const Invalid& e) {
    switch (e.kind) {
        case Invalid::Kind::Unclosed:
            return "a { has no closing }";
        case Invalid::Kind::Unopened:
            return "a } has no opening {";
        case Invalid::Kind::Unknown:
            break;
    }
    // The name is whatever the operator typed between the braces, so it is cleaned and limited
    // before it goes into the message.
    return "{" + text::clean(e.name, 30) + "} is not a placeholder";
}

// Plain text gathers in `literal` and becomes a piece when a placeholder or the end is reached.
// For example "{device}: {{ok}}" gives two pieces, Placeholder::Device and the text ": {ok}".
std::expected<Template, Invalid> Template::parse(std::string_view text) {
    Template out;
    std::string literal;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Doubled braces must be tested before single ones; otherwise "{{" would be taken for a
        // placeholder that is never closed.
        if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            literal += '{';
            i += 2;
        } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            literal += '}';
            i += 2;
        } else if (c == '}') {
            return std::unexpected(Invalid{Invalid::Kind::Unopened, {}});
        } else if (c == '{') {
            // Stops at either brace, so "{a {check}" is Unclosed and not an unknown placeholder
            // with a brace in its name.
            const std::size_t close = text.find_first_of("{}", i + 1);
            if (close == std::string_view::npos || text[close] == '{') {
                return std::unexpected(Invalid{Invalid::Kind::Unclosed, {}});
            }
            const std::string_view n = text.substr(i + 1, close - i - 1);
            std::size_t k = 0;
            // The match is exact: "{Device}", "{ device }" and "{}" are all Unknown.
            while (k < kNames.size() && kNames[k] != n) {
                ++k;
            }
            if (k == kNames.size()) {
                return std::unexpected(Invalid{Invalid::Kind::Unknown, std::string(n)});
            }
            // No empty piece is stored between two adjacent placeholders. The clear() after the
            // move brings the string back to a known empty state before it is reused.
            if (!literal.empty()) {
                out.pieces.emplace_back(std::move(literal));
                literal.clear();
            }
            out.pieces.emplace_back(static_cast<Placeholder>(k));
            i = close + 1;
        } else {
            literal += c;
            ++i;
        }
    }
    if (!literal.empty()) {
        out.pieces.emplace_back(std::move(literal));
    }
    return out;
}

std::vector<api_errors::FieldError> field_errors(std::string_view title, std::string_view body) {
    std::vector<api_errors::FieldError> out;
    if (auto p = problem("template.title", title, kTitleLimit)) {
        out.push_back(std::move(*p));
    }
    if (auto p = problem("template.body", body, kBodyLimit)) {
        out.push_back(std::move(*p));
    }
    return out;
}

Values Values::from_payload(const boost::json::value& payload) {
    Values out;
    const boost::json::object* o = payload.if_object();
    if (o == nullptr) {
        return out;
    }
    out.device = text_at(*o, "device", 200);
    out.check = text_at(*o, "check", 200);
    out.status = text_at(*o, "status", 20);
    out.previous = text_at(*o, "previous", 20);
    out.message = text_at(*o, "message", 500);
    out.at = text_at(*o, "at", 40);
    out.days = days_at(*o);
    return out;
}

std::string Values::get(Placeholder p) const {
    const std::optional<std::string>* text = nullptr;
    switch (p) {
        case Placeholder::Device:
            text = &device;
            break;
        case Placeholder::Check:
            text = &check;
            break;
        case Placeholder::Status:
            text = &status;
            break;
        case Placeholder::Previous:
            text = &previous;
            break;
        case Placeholder::Message:
            text = &message;
            break;
        case Placeholder::At:
            text = &at;
            break;
        case Placeholder::Days:
            // The one value that is not text, so it returns directly instead of setting the
            // pointer.
            return days ? std::to_string(*days) : std::string();
    }
    return text != nullptr && text->has_value() ? **text : std::string();
}

// The title is parsed first, so when both templates are malformed the caller gets the title's
// error.
std::expected<Rendered, Invalid> render(std::string_view title, std::string_view body,
                                        const Values& values) {
    auto t = Template::parse(title);
    if (!t) {
        return std::unexpected(t.error());
    }
    Rendered out;
    // The limit applies again after filling, since values can lengthen a valid template: 490 plain
    // characters plus "{message}" make 499, but with a message of 20 characters the result is 510
    // and is cut to 500.
    out.title = fill(*t, values, kTitleLimit);
    auto b = Template::parse(body);
    if (!b) {
        return std::unexpected(b.error());
    }
    out.body = fill(*b, values, kBodyLimit);
    return out;
}

}  // namespace hub::fleet::notifications::templates
