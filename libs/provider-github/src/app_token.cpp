/*
 * Builds the path for minting an installation token and reads the reply into an InstallationToken.
 * A token comes out only when both fields read, and the parsed JSON is wiped on either outcome.
 */
#include "provider_github/app_token.hpp"

#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github::app_token {

std::string mint_path(std::string_view installation_id) {
    return "/app/installations/" + std::string(installation_id) + "/access_tokens";
}

std::expected<source_exchange::InstallationToken, source_exchange::Problem> parse_minted(
    std::string_view body) {
    auto doc = record::document(body);
    std::optional<source_exchange::InstallationToken> out;
    if (doc) {
        record::Reader r(*doc, {"token", "expires_at"});
        // Points into doc instead of making another copy of the token. A missing key does not
        // clear ok() here, so presence, type and emptiness are tested below.
        const json::Value* token = r.find("token");
        const auto expires = r.time("expires_at");
        if (r.ok() && token != nullptr && token->if_string() != nullptr &&
            !token->if_string()->empty()) {
            out = source_exchange::InstallationToken{
                source_exchange::SecretText(std::string(*token->if_string())), expires};
        }
        // Must follow the copy into out, since token points into doc.
        json::wipe(*doc);
    }
    if (!out) {
        return std::unexpected(
            problem::problem("token_unreadable", "installation token",
                             "GitHub's reply to the token request could not be read"));
    }
    return std::move(*out);
}

}  // namespace provider_github::app_token
