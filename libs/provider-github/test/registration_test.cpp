// The hub's own App: its name, manifest, page and API paths, the readers of
// the conversion, installation and token replies, and the declaration.

#include "provider_github/registration.hpp"

#include <gtest/gtest.h>

#include <array>

#include "json/read.hpp"
#include "json/write.hpp"
#include "provider_github/app_token.hpp"
#include "provider_github/declaration.hpp"

namespace provider_github {
namespace {

using namespace registration;

// Keeps the members in the order the object yields them, so a comparison with a vector checks
// order as well as presence. The result of if_object() is dereferenced unchecked: pass only values
// known to be objects.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : *v.if_object()) {
        out.push_back(m.key);
    }
    return out;
}

TEST(AppRegistration, NamesTheAppFromSevenBytes) {
    // The two extremes of the input pin both ends of the alphabet: all bits clear gives "a" in
    // every place, all bits set gives "7". The suffix is ten characters long in both cases.
    std::array<std::uint8_t, 7> zero{};
    std::array<std::uint8_t, 7> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(manifest::name(zero), "pelko-aaaaaaaaaa");
    EXPECT_EQ(manifest::name(ones), "pelko-7777777777");
}

TEST(AppRegistration, WritesTheManifestWithItsKeysInByteOrder) {
    // With the hook absent, the expected list below has no hook_attributes key at all, rather than
    // an empty one. Byte order also decides between close names: setup_on_update precedes
    // setup_url because "o" sorts before "u".
    source_exchange::ManifestInput input{"pelko-abc", "https://hub.example:8443",
                                         source_exchange::ManifestHook::Absent};
    const auto absent = json::parse(manifest::manifest(input)).value();
    EXPECT_EQ(keys_of(absent),
              (std::vector<std::string>{"default_permissions", "description", "name", "public",
                                        "redirect_url", "request_oauth_on_install",
                                        "setup_on_update", "setup_url", "url"}));
    // Exactly the GitHub source's declared scopes.
    EXPECT_EQ(json::write(*absent.if_object()->find("default_permissions")),
              R"({"actions":"write","checks":"read","contents":"write","deployments":"read",)"
              R"("issues":"write","metadata":"read","pull_requests":"read","statuses":"write"})");

    // The same input is reused with only the hook changed. The expected text is a run of the raw
    // output, so it also fixes where hook_attributes falls, between description and name, and that
    // the hook is written as inactive.
    input.hook = source_exchange::ManifestHook::HubAddress;
    const std::string hub = manifest::manifest(input);
    EXPECT_NE(
        hub.find(
            R"("description":"Made by Pelko for one hub. Pelko reads and changes the repositories of this account.","hook_attributes":{"active":false,"url":"https://hub.example:8443/connect/github/hook"},"name":"pelko-abc","public":false,"redirect_url":"https://hub.example:8443/connect/github/created","request_oauth_on_install":false,"setup_on_update":false,"setup_url":"https://hub.example:8443/connect/github/installed","url":"https://hub.example:8443"})"),
        std::string::npos)
        << hub;
    input.hook = source_exchange::ManifestHook::Placeholder;
    EXPECT_NE(manifest::manifest(input).find(std::string(manifest::placeholder_hook)),
              std::string::npos);
}

TEST(AppRegistration, PathsFallBackRatherThanTakeUncheckedText) {
    // A slug of 65 characters is refused here and again by the conversion reader further down.
    // Letters, digits, hyphen and underscore pass, while a dot does not.
    const std::string s65(65, 's');
    EXPECT_EQ(paths::install_path("my-app_1"), "/apps/my-app_1/installations/new");
    EXPECT_EQ(paths::install_path(s65), "/settings/installations");
    EXPECT_EQ(paths::install_path("my.app"), "/settings/installations");
    source_exchange::AppOwner user{"octo", 1, false};
    source_exchange::AppOwner org{"acme", 2, true};
    // The leading hyphen makes this login invalid, so although the owner is an organisation its
    // settings path below is the personal one. The slug is judged separately and stays in the
    // path.
    source_exchange::AppOwner bad_org{"-acme", 3, true};
    EXPECT_EQ(paths::settings_path(&user, "app"), "/settings/apps/app/advanced");
    EXPECT_EQ(paths::settings_path(&org, "app"), "/organizations/acme/settings/apps/app/advanced");
    EXPECT_EQ(paths::settings_path(&bad_org, "app"), "/settings/apps/app/advanced");
    // Without a usable slug the path stops at the list of Apps, and a null owner counts as a
    // personal account.
    EXPECT_EQ(paths::settings_path(&org, std::nullopt), "/organizations/acme/settings/apps");
    EXPECT_EQ(paths::settings_path(nullptr, "a/b"), "/settings/apps");
    EXPECT_EQ(paths::conversion_path("abc_1"), "/app-manifests/abc_1/conversions");
    // Put in unchanged, this code would climb out of its path segment; the fixed word "invalid"
    // takes its place.
    EXPECT_EQ(paths::conversion_path("../x"), "/app-manifests/invalid/conversions");
    // Length is what counts, not value: twenty nines exceed the largest 64-bit unsigned number,
    // 18446744073709551615, yet pass unchanged. One more digit is refused.
    EXPECT_EQ(paths::installation_path(std::string(20, '9')),
              "/app/installations/" + std::string(20, '9'));
    for (std::string bad : {std::string(21, '9'), std::string(), std::string("12a")}) {
        EXPECT_EQ(paths::installation_path(bad), "/app/installations/0") << bad;
    }
    // No login means the personal form, but a login that is given and invalid yields no path at
    // all. This differs from settings_path, which falls back to the personal page.
    EXPECT_EQ(paths::form_path(std::nullopt), "/settings/apps/new");
    EXPECT_EQ(paths::form_path("acme"), "/organizations/acme/settings/apps/new");
    EXPECT_EQ(paths::form_path("a_b"), std::nullopt);
    EXPECT_EQ(app_token::mint_path("7"), "/app/installations/7/access_tokens");
    // Hyphens may only stand singly between other characters, and the underscore that a slug may
    // contain is refused in a login. The lengths accepted run from 1 to 39.
    for (std::string_view bad : {"", "a--b", "-a", "a-", "a_b"}) {
        EXPECT_FALSE(paths::is_login(bad)) << bad;
    }
    EXPECT_FALSE(paths::is_login(std::string(40, 'a')));
    EXPECT_TRUE(paths::is_login(std::string(39, 'a')));
    EXPECT_TRUE(paths::is_login("a"));
    EXPECT_TRUE(paths::is_login("a-b"));
}

TEST(AppRegistration, ReadsTheConversionOrGivesOneProblem) {
    // The unknown member "extra" must not make the reply unreadable.
    const auto good = converted::parse_converted(
        R"({"id":12,"slug":"pelko-x","owner":{"id":5,"login":"acme","type":"Organization"},"pem":"KEY","extra":1})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->app_id, 12u);
    EXPECT_TRUE(good->owner.organisation);
    EXPECT_EQ(good->pem.text(), "KEY");
    // The owner type is matched by case: "organization" in lower case still parses, but the owner
    // is then not taken for an organisation.
    EXPECT_FALSE(
        converted::parse_converted(
            R"({"id":12,"slug":"x","owner":{"id":5,"login":"acme","type":"organization"},"pem":"K"})")
            ->owner.organisation);
    const std::string s65(65, 's');
    // Each reply breaks one thing: an empty key, an overlong slug, an invalid login, a key that is
    // a number, no owner, and text that is not JSON. All must end in the same Problem, so the
    // caller cannot tell them apart.
    for (std::string bad :
         {std::string(
              R"({"id":12,"slug":"x","owner":{"id":5,"login":"acme","type":"User"},"pem":""})"),
          R"({"id":12,"slug":")" + s65 +
              R"(","owner":{"id":5,"login":"acme","type":"User"},"pem":"K"})",
          std::string(
              R"({"id":12,"slug":"x","owner":{"id":5,"login":"a_b","type":"User"},"pem":"K"})"),
          std::string(R"({"id":12,"slug":"x","owner":{"id":5,"login":"a","type":"User"},"pem":1})"),
          std::string(R"({"id":12,"slug":"x","pem":"K"})"), std::string("not json")}) {
        const auto out = converted::parse_converted(bad);
        ASSERT_FALSE(out) << bad;
        EXPECT_EQ(out.error(), (source_exchange::Problem{
                                   "conversion_unreadable", "GitHub App",
                                   "GitHub's reply to the App conversion could not be read"}));
        // The fixed message has no capital K, so finding one would mean that key text from the
        // reply had reached the error.
        EXPECT_EQ(out.error().message.find('K'), std::string::npos);
    }
}

TEST(AppRegistration, ReadsInstallationsAndTokens) {
    const auto one = installation::parse_installation(R"({"id":7,"app_id":12,"account":{"id":3}})");
    EXPECT_EQ(one, (source_exchange::Installation{7, 12, 3, false}));
    // A null suspended_at counts the same as a missing one, whereas a string marks the
    // installation as suspended even when empty.
    EXPECT_FALSE(installation::parse_installation(
                     R"({"id":7,"app_id":12,"account":{"id":3},"suspended_at":null})")
                     ->suspended);
    EXPECT_TRUE(installation::parse_installation(
                    R"({"id":7,"app_id":12,"account":{"id":3},"suspended_at":""})")
                    ->suspended);
    EXPECT_EQ(installation::parse_installations("[]")->size(), 0u);
    // The second entry lacks app_id, and that fails the whole list: the good first entry is not
    // returned alone.
    const auto partly = installation::parse_installations(
        R"([{"id":7,"app_id":12,"account":{"id":3}},{"id":8,"account":{"id":3}}])");
    ASSERT_FALSE(partly);
    EXPECT_EQ(partly.error().code, "installation_unreadable");

    const auto token =
        app_token::parse_minted(R"({"token":"ghs_x","expires_at":"2026-03-09T13:00:00+01:00"})");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->token.text(), "ghs_x");
    // The offset is applied: 13:00 at +01:00 is 12:00 UTC.
    EXPECT_EQ(token->expires_at,
              std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) + std::chrono::hours(12));
    for (std::string_view bad :
         {R"({"token":"","expires_at":"2026-03-09T13:00:00Z"})",
          R"({"token":"ghs_x","expires_at":"soon"})", R"({"token":"ghs_x"})"}) {
        const auto out = app_token::parse_minted(bad);
        ASSERT_FALSE(out) << bad;
        EXPECT_EQ(out.error(), (source_exchange::Problem{
                                   "token_unreadable", "installation token",
                                   "GitHub's reply to the token request could not be read"}));
    }
}

TEST(AppRegistration, DeclaresGithubWithItsOrigins) {
    const auto d = declaration("https://api.github.test", "https://github.test");
    EXPECT_EQ(d.key, "github");
    EXPECT_EQ(d.name, "GitHub");
    EXPECT_EQ(d.api_origin, "https://api.github.test");
    EXPECT_EQ(d.web_origin, "https://github.test");
    // Eight matches the number of permissions in the manifest checked above; a scope added or
    // removed changes both tests.
    EXPECT_EQ(d.scopes.size(), 8u);
    EXPECT_EQ(d.gives.size(), 3u);
    EXPECT_EQ(d.installations_path, "/app/installations");
    EXPECT_EQ(d.poll_interval, 900u);
    // The presence test comes first because write_reason may be empty and is dereferenced right
    // after.
    EXPECT_TRUE(d.write_reason && d.write_reason->starts_with("the operator's own GitHub App"));
    EXPECT_EQ(d.mint_path("7"), "/app/installations/7/access_tokens");
    EXPECT_EQ(d.installation_path("7"), "/app/installations/7");
    EXPECT_TRUE(d.render != nullptr && d.settle != nullptr);
}

}  // namespace
}  // namespace provider_github
