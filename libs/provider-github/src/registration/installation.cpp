/*
 * Turns the JSON body of GitHub's reply about an App installation, or a list of them, into
 * Installation values. Both parsers take the same path: record::document parses the text,
 * read_installation takes the fields from it, and a failure at either stage ends in the one
 * problem from unreadable(). A caller therefore cannot tell broken JSON from a missing field.
 */
#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"
#include "provider_github/registration.hpp"

namespace provider_github::registration::installation {

namespace {

source_exchange::Problem unreadable() {
    return problem::problem("installation_unreadable", "GitHub App installation",
                            "GitHub's reply about the App's installation could not be read");
}

std::optional<std::uint64_t> read_account(const json::Value& v) {
    record::Reader r(v, {"id"});
    const auto id = r.whole("id");
    return r.ok() ? std::optional(id) : std::nullopt;
}

std::optional<source_exchange::Installation> read_installation(const json::Value& v) {
    record::Reader r(v, {"id", "app_id", "account", "suspended_at"});
    source_exchange::Installation out;
    out.id = r.whole("id");
    out.app_id = r.whole("app_id");
    out.account_id = r.record("account", read_account);
    // Only whether suspended_at holds a text counts here; the time itself is dropped.
    out.suspended = r.optional_text("suspended_at").has_value();
    // The reader remembers failures, so the fields are read first and ok() is asked once at the
    // end. Until then out may hold values that were never in the reply.
    return r.ok() ? std::optional(out) : std::nullopt;
}

}  // namespace

std::expected<source_exchange::Installation, source_exchange::Problem> parse_installation(
    std::string_view body) {
    const auto doc = record::document(body);
    const auto one = doc ? read_installation(*doc) : std::nullopt;
    if (!one) {
        return std::unexpected(unreadable());
    }
    return *one;
}

std::expected<std::vector<source_exchange::Installation>, source_exchange::Problem>
parse_installations(std::string_view body) {
    const auto doc = record::document(body);
    auto all = doc ? record::read_list(*doc, read_installation) : std::nullopt;
    if (!all) {
        return std::unexpected(unreadable());
    }
    return std::move(*all);
}

}  // namespace provider_github::registration::installation
