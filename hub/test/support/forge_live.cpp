#include "support/forge_live.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <memory>

#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/credentials/credentials.hpp"
#include "ids.hpp"
#include "provider_github/declaration.hpp"
#include "scalars.hpp"
#include "testing/netns.hpp"

namespace hub::test_support {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Moves the manual clock forward by the asked wait and finishes at once, so waiting costs no real
// time. The clock is taken by value because the coroutine frame must keep it alive until it runs.
asio::awaitable<void> advance_clock(std::shared_ptr<test::ManualClock> clock,
                                    std::chrono::nanoseconds by) {
    clock->advance(std::chrono::duration_cast<clock::Instant::duration>(by));
    co_return;
}

}  // namespace

void ForgeLiveTest::SetUp() {
    PELKO_SKIP_UNLESS_ROOT();
    start_hub();
    reach_stand_in();
}

void ForgeLiveTest::start_hub() {
    hub.emplace();
    hub->add_operator();
    hub->config.github_web_origin = GithubStandIn::web_origin;
    // Written straight to the table, so the `projects` switch is on before the first query of a
    // test.
    exec(
        "INSERT INTO extensions.switches (key, is_on, changed_at, changed_by) VALUES "
        "('projects', true, now(), 'test')");
}

void ForgeLiveTest::reach_stand_in(std::optional<source_exchange::Declaration> declaration,
                                   std::chrono::steady_clock::duration lane) {
    github.emplace();
    pem_ = rsa_pem();
    engine::sources::acquisition::transport::Settings settings;
    settings.names = github->names();
    settings.extra_roots = {github->ca_der()};
    settings.system_roots = false;
    settings.whole_limit = 5s;
    settings.lanes.lane = lane;
    // Captures the shared clock rather than the fixture. A wait in a lane advances the hub's time
    // instead of sleeping.
    settings.lanes.sleep = [clock = hub->shared_clock()](std::chrono::nanoseconds by) {
        return advance_clock(clock, by);
    };
    if (!declaration) {
        declaration =
            provider_github::declaration(GithubStandIn::api_origin, GithubStandIn::web_origin);
    }
    auto made = engine::sources::setup({std::move(*declaration)}, {},
                                       fleet::targets::AddressPolicy(), settings);
    // A failed assertion leaves only this function, so the hub then keeps the sources it had.
    ASSERT_TRUE(made.has_value());
    hub->sources = std::move(*made);
}

// `routes` is the inside of a JSON array, without brackets. `extra` lands right after that array,
// so it must begin with a comma if it is not empty. App 12 and installation 7 are the pair that
// `add_account` stores.
void ForgeLiveTest::scenario(const std::string& routes, const std::string& extra) const {
    github->scenario(fmt::format(
        R"({{"apps":{{"12":{}}},"installations":[7],"now":{},"token_lifetime_s":100000,"routes":[{}]{}}})",
        json_text(pem_), stand_in_now, routes, extra));
}

// The account row goes in without a credential, the secret is then stored under the account's id,
// and only then can the row point to the credential. Returns the id as text, ready for
// `repository`.
asio::awaitable<std::string> ForgeLiveTest::add_account() {
    const auto id = ids::SourceAccountId::make();
    exec(
        fmt::format("INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
                    "created_at) VALUES ('{}', 'github', 'Ops', '12/7', now(), now())",
                    id.to_string()));
    auto conn = co_await hub->pool().acquire();
    EXPECT_TRUE(conn);
    auto record = engine::sources::acquisition::stored_key::to_secret("12", "7", pem_);
    auto stored =
        co_await fleet::credentials::store_source_secret(*conn, *hub->vault(), id, record);
    EXPECT_TRUE(stored);
    exec(fmt::format("UPDATE sources.accounts SET credential_id = '{}' WHERE id = '{}'",
                     stored->to_string(), id.to_string()));
    co_return id.to_string();
}

// Adds a project with one repository and returns the repository's id. `set` is a list of SQL
// assignments such as `archived = true`. `url` is put directly before the full name, so it must
// bring its own closing slash.
std::string ForgeLiveTest::repository(const std::string& full_name,
                                      const std::optional<std::string>& account,
                                      const std::string& set, const std::string& url) {
    const std::string project = ids::ProjectId::make().to_string();
    const std::string id = ids::RepositoryId::make().to_string();
    std::string slug;
    // The slug is the part after the slash with other characters than letters and digits made into
    // dashes: `acme/my.repo` gives `my-repo`. Without a slash the search result wraps to position
    // 0 and the whole name is used.
    for (const char c : full_name.substr(full_name.find('/') + 1)) {
        slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    }
    // A slug already taken gets the number of slugs so far: if `my-repo` is the only one, the next
    // becomes `my-repo-1`.
    if (!slugs_.insert(slug).second) {
        slug += "-" + std::to_string(slugs_.size());
        slugs_.insert(slug);
    }
    // The counter is raised for each repository to keep external ids distinct. NULL goes in
    // unquoted when there is no account.
    exec(fmt::format(
        "INSERT INTO projects.projects (id, slug, name, created_at) VALUES ('{}', '{}', '{}', "
        "now()); INSERT INTO projects.repositories (id, project_id, account_id, forge, "
        "external_id, full_name, html_url, default_branch, private, archived, fork, original, "
        "first_seen_at, updated_at) VALUES ('{}', '{}', {}, 'github', '{}', '{}', '{}', "
        "'main', false, false, false, '{{}}', now(), now())",
        project, slug, full_name, id, project, account ? "'" + *account + "'" : "NULL", ++external_,
        full_name, url + full_name));
    // Runs after the insert, so it can override the defaults written there.
    if (!set.empty()) {
        exec(fmt::format("UPDATE projects.repositories SET {} WHERE id = '{}'", set, id));
    }
    return id;
}

asio::awaitable<Headers> ForgeLiveTest::bearer(fleet::access::AccessKind kind,
                                               fleet::access::AccessScope scope) {
    TokenRequest request(kind, scope);
    auto token = co_await hub->issue(request);
    if (kind != fleet::access::AccessKind::Browser) {
        co_return Headers(token.bearer());
    }
    // A browser token travels as a cookie together with the hub's own origin; the other kinds go
    // in as a bearer token.
    Headers headers;
    headers.cookie = "__Host-pelko=" + token.text;
    headers.origin = hub->config.public_origin;
    co_return headers;
}

asio::awaitable<Answer> ForgeLiveTest::ask(std::string query, Headers headers,
                                           bj::object variables) {
    auto answer = co_await hub->post(std::move(query), std::move(variables), std::move(headers));
    co_return answer;
}

std::size_t ForgeLiveTest::seen(const std::string& method, const std::string& path,
                                const std::string& query) const {
    std::size_t n = 0;
    for (const auto& r : github->requests()) {
        // The path and method must match exactly, and so must the query unless it is `*`, which
        // accepts any.
        if (r.at("method").as_string() == method && r.at("path").as_string() == path &&
            (query == "*" || r.at("query").as_string() == query)) {
            ++n;
        }
    }
    return n;
}

// Asks every 20 ms until the count is as wanted, for about 10 s. The limit is real time, since the
// hub's manual clock may stand still. A failed query counts as not yet, and the timer yields so
// that other work on the executor can go on.
asio::awaitable<bool> ForgeLiveTest::counted(std::string statement, std::int64_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto n = co_await hub->pool().query_value<std::int64_t>(statement);
        if (n && *n == wanted) {
            co_return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            co_return false;
        }
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::string ForgeLiveTest::sql(const std::string& text) {
    return hub->database().query_text(pelko::testing::Login::Owner, text);
}

void ForgeLiveTest::exec(const std::string& text) {
    hub->database().run_sql(pelko::testing::Login::Owner, text);
}

std::string ForgeLiveTest::at_text(std::int64_t seconds_after_start) {
    return scalars::date_time_text(
        clock::Instant(std::chrono::seconds(start_seconds + seconds_after_start)));
}

// Reduces an answer to one line that a test can compare. An error wins over data and reads as
// `message (CODE)`, with `-` when it has no code and the `fields` extension appended if present;
// only the first error is shown.
std::string outcome(const Answer& a, std::string_view field) {
    if (!a.json.is_object()) {
        return "(no JSON: " + a.body + ")";
    }
    const auto& o = a.json.as_object();
    if (const auto* errors = o.if_contains("errors")) {
        const auto& e = errors->as_array().at(0).as_object();
        std::string code = "-";
        const bj::object* ext = nullptr;
        if (const auto* x = e.if_contains("extensions")) {
            ext = &x->as_object();
            if (const auto* c = ext->if_contains("code")) {
                code = std::string(c->as_string());
            }
        }
        std::string out = std::string(e.at("message").as_string()) + " (" + code + ")";
        if (ext != nullptr) {
            if (const auto* fields = ext->if_contains("fields")) {
                out += " " + bj::serialize(*fields);
            }
        }
        return out;
    }
    const auto* data = o.if_contains("data");
    if (data == nullptr || !data->is_object()) {
        return "(no data)";
    }
    const auto* value = data->as_object().if_contains(field);
    // A field that is present but null gives `null`, which stays distinct from a field that is not
    // there.
    return value == nullptr ? "(no field)" : bj::serialize(*value);
}

// The result includes the surrounding quotes and escapes line breaks, so `scenario` can put a key
// in several lines into its JSON as it is.
std::string json_text(std::string_view text) {
    return bj::serialize(bj::value(bj::string_view(text.data(), text.size())));
}

}  // namespace hub::test_support
