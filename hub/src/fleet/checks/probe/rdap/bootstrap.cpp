/*
 * Reads the list of RDAP services into registries and picks the one responsible for a domain.
 * Parsing normalises suffixes and base addresses once, so that a query can compare plain bytes and
 * resolve a relative path without further checks. A registry without a usable address is kept,
 * which lets a query tell a suffix nobody serves from one served only at unacceptable addresses.
 */
#include "fleet/checks/probe/rdap/bootstrap.hpp"

#include <algorithm>

#include "json/read.hpp"

namespace hub::fleet::checks::probe::rdap::bootstrap {

using outcome::Failure;
using outcome::Reason;

namespace {

// All or nothing: one element that is not a string rejects the whole array, while an empty array
// gives an empty list.
std::optional<std::vector<std::string>> strings(const json::Value& v) {
    const auto* a = v.if_array();
    if (a == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& e : *a) {
        if (e.if_string() == nullptr) {
            return std::nullopt;
        }
        out.push_back(*e.if_string());
    }
    return out;
}

// Strips every dot at either end and folds ASCII letters: ".Co.UK." becomes "co.uk", and "."
// becomes empty, which the caller drops.
std::string suffix_of(std::string_view s) {
    while (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
    }
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<url::Url> base_address(const std::string& text) {
    auto u = url::parse(text);
    if (!u || u->scheme != "https" || !u->host || u->host->kind == url::HostKind::Empty ||
        !u->username.empty() || !u->password.empty() || u->query || u->fragment || u->opaque_path) {
        return std::nullopt;
    }
    // An empty last segment is what makes the path end in "/". Resolving "domain/example.com"
    // against "/v1" would replace "v1"; against "/v1/" it gives "/v1/domain/example.com".
    if (u->segments.empty() || !u->segments.back().empty()) {
        u->segments.emplace_back();
    }
    return std::move(*u);
}

bool matches(std::string_view domain, std::string_view suffix) {
    if (domain == suffix) {
        return true;
    }
    // The byte before the suffix must be a dot, so "example.uk" matches "uk" but "exampleuk" does
    // not. The size test comes first and keeps that index in range.
    return domain.size() > suffix.size() && domain.ends_with(suffix) &&
           domain[domain.size() - suffix.size() - 1] == '.';
}

}  // namespace

std::optional<Registry> registry(const json::Value& service) {
    const auto* a = service.if_array();
    if (a == nullptr || a->size() < 2) {
        return std::nullopt;
    }
    auto suffixes = strings((*a)[0]);
    auto addresses = strings((*a)[1]);
    if (!suffixes || !addresses) {
        return std::nullopt;
    }
    Registry r;
    for (const auto& s : *suffixes) {
        auto kept = suffix_of(s);
        if (!kept.empty()) {
            r.suffixes.push_back(std::move(kept));
        }
    }
    if (r.suffixes.empty()) {
        return std::nullopt;
    }
    // The first acceptable address in the file's order is taken; the rest are ignored.
    for (const auto& text : *addresses) {
        if (auto u = base_address(text)) {
            r.url = std::move(*u);
            break;
        }
    }
    return r;
}

std::optional<Bootstrap> Bootstrap::parse(std::string_view bytes) {
    auto document = json::parse(bytes);
    if (!document || document->if_object() == nullptr) {
        return std::nullopt;
    }
    const json::Value* services = document->if_object()->find("services");
    if (services == nullptr || services->if_array() == nullptr) {
        return std::nullopt;
    }
    Bootstrap b;
    for (const auto& s : *services->if_array()) {
        if (auto r = registry(s)) {
            b.registries.push_back(std::move(*r));
        }
    }
    return b;
}

std::expected<url::Url, Failure> Bootstrap::query(std::string_view domain) const {
    const Registry* chosen = nullptr;
    std::size_t best = 0;
    for (const auto& r : registries) {
        for (const auto& s : r.suffixes) {
            if (!matches(domain, s)) {
                continue;
            }
            // Weight is the number of labels: for "example.co.uk" the suffix "co.uk" weighs 2 and
            // beats "uk" with 1, whichever comes first. A stored suffix is never empty, so any
            // match weighs at least 1.
            const auto weight = static_cast<std::size_t>(std::count(s.begin(), s.end(), '.')) + 1;
            if (weight >= best) {
                best = weight;
                chosen = &r;
            }
        }
    }
    if (chosen == nullptr) {
        return std::unexpected(Failure(Reason::NoRdapService));
    }
    if (!chosen->url) {
        return std::unexpected(Failure(Reason::RdapNotHttps));
    }
    auto u = url::resolve("domain/" + std::string(domain), *chosen->url);
    if (!u) {
        return std::unexpected(Failure(Reason::NoRdapService));
    }
    return std::move(*u);
}

}  // namespace hub::fleet::checks::probe::rdap::bootstrap
