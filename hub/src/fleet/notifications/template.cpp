#include "fleet/notifications/template.hpp"

#include <fmt/format.h>

#include <array>

#include "text.hpp"

namespace hub::fleet::notifications::templates {

namespace {

constexpr std::array<std::string_view, 7> kNames = {"device",  "check", "status", "previous",
                                                    "message", "at",    "days"};

// Unicode scalar values; invalid bytes count one each.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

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
    return api_errors::FieldError::make(
        path, fmt::format("{}. Use {}. Write {{{{ for a {{ and }}}} for a }}.",
                          display(parsed.error()), all));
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
    return "{" + text::clean(e.name, 30) + "} is not a placeholder";
}

std::expected<Template, Invalid> Template::parse(std::string_view text) {
    Template out;
    std::string literal;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            literal += '{';
            i += 2;
        } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            literal += '}';
            i += 2;
        } else if (c == '}') {
            return std::unexpected(Invalid{Invalid::Kind::Unopened, {}});
        } else if (c == '{') {
            const std::size_t close = text.find_first_of("{}", i + 1);
            if (close == std::string_view::npos || text[close] == '{') {
                return std::unexpected(Invalid{Invalid::Kind::Unclosed, {}});
            }
            const std::string_view n = text.substr(i + 1, close - i - 1);
            std::size_t k = 0;
            while (k < kNames.size() && kNames[k] != n) {
                ++k;
            }
            if (k == kNames.size()) {
                return std::unexpected(Invalid{Invalid::Kind::Unknown, std::string(n)});
            }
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

}  // namespace hub::fleet::notifications::templates
