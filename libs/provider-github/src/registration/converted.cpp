/*
 * Reads GitHub's reply to a GitHub App conversion into the App's id, slug, owner and private key.
 * Every failure, from broken JSON to a malformed slug, ends in the same "conversion_unreadable"
 * problem, so nothing from the reply reaches the message.
 */
#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"
#include "provider_github/registration.hpp"

namespace provider_github::registration::converted {

namespace {

struct Account {
    std::uint64_t id = 0;
    std::string login;
    std::string type;
};

std::optional<Account> read_account(const json::Value& v) {
    record::Reader r(v, {"id", "login", "type"});
    Account a{r.whole("id"), r.text("login"), r.text("type")};
    return r.ok() ? std::optional(std::move(a)) : std::nullopt;
}

bool slug_of(std::string_view text) {
    // Between 1 and 64 characters, limited to ASCII letters, digits, '-' and '_'.
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// Wipes the parsed reply, which holds the key, when it is dropped.
struct WipedDocument {
    std::optional<json::Value> value;
    ~WipedDocument() {
        if (value) {
            json::wipe(*value);
        }
    }
};

}  // namespace

std::expected<source_exchange::Converted, source_exchange::Problem> parse_converted(
    std::string_view body) {
    const auto refused = [] {
        return std::unexpected(
            problem::problem("conversion_unreadable", "GitHub App",
                             "GitHub's reply to the App conversion could not be read"));
    };
    // Declared before the Reader, which points into it, so it is destroyed after the Reader, and
    // the wipe runs on every way out of the function.
    WipedDocument doc{record::document(body)};
    if (!doc.value) {
        return refused();
    }
    record::Reader r(*doc.value, {"id", "slug", "owner", "pem"});
    source_exchange::Converted out;
    out.app_id = r.whole("id");
    out.slug = r.text("slug");
    const Account owner = r.record("owner", read_account);
    const json::Value* pem = r.find("pem");
    if (pem != nullptr && pem->if_string() != nullptr) {
        out.pem = source_exchange::SecretText(std::string(*pem->if_string()));
    } else {
        // find does not record a failure by itself, so a missing key or one that is not text has
        // to be marked here.
        r.fail();
    }
    // All values are checked together before any is returned; an empty key is refused even though
    // it is valid text.
    if (!r.ok() || !slug_of(out.slug) || !paths::is_login(owner.login) || out.pem.empty()) {
        return refused();
    }
    // The last field is true only for the exact type "Organization"; any other type gives false.
    out.owner = {owner.login, owner.id, owner.type == "Organization"};
    return out;
}

}  // namespace provider_github::registration::converted
