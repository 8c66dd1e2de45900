#pragma once

// A hub's routes served in-process against a fresh migrated database: the
// shared services made as serving makes them (config, runtime pool, a manual
// clock, a bus and a vault), the "/graphql" and "/health" routes plus any
// routers a test adds, an operator row and tokens written straight into the
// token table, and requests sent the way a client sends them.
//
//     GraphqlHub hub;
//     hub.config.public_origin = "https://hub.example:8443";  // before run
//     hub.add_operator();
//     hub.run([&]() -> asio::awaitable<void> {
//         auto login = co_await hub.issue();
//         auto answer = co_await hub.post("{ apiKeys { name } }", {},
//                                         Headers(login.bearer()));
//     });

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/access/actor.hpp"
#include "fleet/access/store/keys.hpp"
#include "fleet/access/store/tokens.hpp"
#include "fleet/access/tokens.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/updates.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/trust/sightings.hpp"
#include "http/call.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "support/migrated_database.hpp"

namespace hub::test_support {

namespace asio = boost::asio;

// The id of the operator row `add_operator` writes.
inline constexpr std::string_view test_operator_id = "01900000-0000-7000-8000-0000000000a1";

// The vault key of every fixture hub.
inline constexpr std::array<std::uint8_t, 32> test_vault_key = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The argument types below declare a constructor, so they are no
// aggregates: GCC 12 relocates an aggregate temporary made inside a
// co_await expression without its move constructor, which leaves a short
// string member pointing at the old place. Build them with their
// constructors or as named variables, never as `{...}` inside `co_await`.

// A token to write into the token table.
struct TokenRequest {
    TokenRequest(fleet::access::AccessKind kind = fleet::access::AccessKind::Login,
                 fleet::access::AccessScope scope = fleet::access::AccessScope::Write,
                 std::chrono::seconds valid_for = std::chrono::hours(24))
        : kind(kind), scope(scope), valid_for(valid_for) {}

    fleet::access::AccessKind kind;
    fleet::access::AccessScope scope;
    std::chrono::seconds valid_for;
    // API keys only: the name (empty: "key 1", "key 2", ...) and what the
    // key is made for.
    std::string name;
    fleet::access::actor::MadeFor made_for = fleet::access::actor::MadeFor::User;
};

struct IssuedToken {
    // What a client presents: the token text, or for an API key its
    // "pelko_" key text.
    std::string text;
    // The bare 43-character token (the same as `text` but for API keys).
    std::string token;
    pg::Uuid id;  // the row's id

    std::string bearer() const { return "Bearer " + text; }
};

// Request headers a client may add.
struct Headers {
    Headers() = default;
    explicit Headers(std::string authorization) : authorization(std::move(authorization)) {}

    std::string authorization;
    std::string origin;
    std::string cookie;
    std::string actor;  // "pelko-actor"
    std::vector<std::pair<std::string, std::string>> more;
    // Not a header: the address the request comes from.
    asio::ip::address client = asio::ip::make_address("127.0.0.1");
};

struct Answer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
    std::string body;
    boost::json::value json;  // null when the body is not JSON
    // How often the routes told the listener that the caller is signed in.
    int signed_in = 0;

    // The first header of that name (any letter case); nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
};

class GraphqlHub {
  public:
    // A router built from the hub's shared services, merged into the table.
    using MakeRouter = std::function<http::Router(const schema::Dependencies&)>;

    // Blocking: makes and migrates the database.
    GraphqlHub();

    // Set these before `run`. Areas empty: the hub's own components; `added`
    // come after them (or after `areas`).
    config::Config config;
    std::vector<schema::TestArea> areas;
    std::vector<schema::TestArea> added;
    graphql::LoaderOptions loaders;
    // The VPN picture feed and broker client the schema holds, if any.
    std::optional<fleet::vpn::feed::Feed> vpn_feed;
    std::optional<fleet::vpn::broker::Configured> vpn_broker;
    // The build job updates the schema publishes on, and the release bucket
    // (none: the hub does not publish).
    fleet::builds::updates::Updates build_updates = fleet::builds::updates::Updates::make();
    fleet::builds::publishing::SharedBucket release_bucket;
    // The source engine's handle; none: GitHub's declaration at the config's
    // origins, no intakes, the hub's address policy. That policy denies
    // `config.probe_deny`, or every network but the test hosts' when it is
    // empty (pelko::testing::probe_deny).
    std::optional<engine::sources::Reach> sources;
    // The runtime pool's settings.
    pg::PoolSettings pool_settings;
    // Merged beside the GraphQL routes (not with `whole_table`).
    void add_router(MakeRouter make) { routers_.push_back(std::move(make)); }
    // Serve the whole route table as serving does (every area's routers,
    // admission around all) instead of the GraphQL routes alone. Admission
    // serves only permitted networks: add a row for the test's client.
    bool whole_table = false;

    // Blocking: the operator row (as the owner login).
    void add_operator(std::string_view username = "alice", std::string_view password_hash = "x");

    // Connects the runtime pool, builds the schema and the route table and
    // runs `body` on them; returns when `body` has finished (or the test's
    // async limit has passed, which fails the test).
    void run(std::function<asio::awaitable<void>()> body);

    // Inside `run`: writes a token of the operator's into the token table.
    asio::awaitable<IssuedToken> issue(TokenRequest request = TokenRequest());
    // Inside `run`: one POST of a JSON GraphQL request to "/graphql".
    asio::awaitable<Answer> post(std::string query, boost::json::object variables = {},
                                 Headers headers = Headers());
    // Inside `run`: the same with a body of the pieces of `around` with the
    // plain text of the masked secret (testing/memory.hpp) between each two,
    // built in place and wiped once answered, so that any copy left is one
    // the hub made. Of `headers` only the client address and the
    // Authorization and Origin headers.
    asio::awaitable<Answer> post_in_place(std::vector<std::string> around, std::string masked,
                                          Headers headers = Headers());
    // Inside `run`: one POST of a JSON GraphQL request over a loopback
    // connection that the hub's own serving loop serves, as the listener
    // does. The answer, head and body, is read into `room` as far as its
    // reserved capacity goes (no copy beside it), for the caller to wipe.
    // Of `headers` only the Authorization header.
    asio::awaitable<std::string_view> post_served(std::string query, boost::json::object variables,
                                                  Headers headers, std::string& room);
    // Inside `run`: the same with the plain text of the masked token as its
    // bearer token, put in place into the request's head and wiped once
    // sent, so that any copy left is one the hub made; the connection is
    // kept alive, and `while_open` runs once the answer is read, before the
    // client closes it. `padding` bytes of a header line after the token's
    // make a head longer than the hub's first read takes.
    asio::awaitable<std::string_view> post_served_as(std::string query, std::string_view masked,
                                                     std::string& room,
                                                     std::function<void()> while_open,
                                                     std::size_t padding = 0);
    // Inside `run`: a secret the answer gives out once, served as by
    // post_served: whether it came, and how many copies of it (whole, and
    // its last 24 characters, as a freed block of 48 bytes whose first 16
    // the allocator took still holds) are left in this process's memory once
    // the client's copy is wiped. The secret is the `length` characters
    // after `before` in the answer's text, or with 0 those up to the next
    // quote.
    struct LeftCopies {
        bool served = false;  // 200, with the secret
        std::size_t whole = 0, tail = 0;
    };
    asio::awaitable<LeftCopies> copies_left(std::string query, boost::json::object variables,
                                            Headers headers, std::string before,
                                            std::size_t length);
    // Inside `run`: any request to the route table.
    asio::awaitable<Answer> call(http::testing::Call request);

    // Inside `run`.
    pg::Pool& pool() { return *pool_; }
    const http::Service& service() const { return service_; }
    const schema::Dependencies& dependencies() const { return dependencies_; }

    MigratedDatabase& database() { return db_; }
    test::ManualClock& clock() { return *clock_; }
    const std::shared_ptr<test::ManualClock>& shared_clock() const { return clock_; }
    const fleet::events::Bus& bus() const { return bus_; }
    const std::shared_ptr<const fleet::credentials::vault::Vault>& vault() const { return vault_; }
    // The schema's sightings: tests record what a connection test would.
    const fleet::trust::sightings::Sightings& sightings() const { return sightings_; }
    fleet::access::OperatorId operator_id() const;
    // The schema's live-session registry.
    const fleet::sessions::live::Live& live() const { return live_; }

  private:
    asio::awaitable<void> write_key(const fleet::access::store::keys::NewKey& key);
    asio::awaitable<pg::Uuid> write_token(const fleet::access::store::tokens::NewToken& row,
                                          clock::Instant now);

    MigratedDatabase db_;
    std::shared_ptr<test::ManualClock> clock_ = test::manual_clock();
    fleet::events::Bus bus_;
    std::shared_ptr<const fleet::credentials::vault::Vault> vault_;
    fleet::trust::sightings::Sightings sightings_;
    fleet::sessions::live::Live live_;
    std::vector<MakeRouter> routers_;
    std::optional<pg::Pool> pool_;
    schema::Dependencies dependencies_;
    http::Service service_;
    std::uint8_t issued_ = 0;  // tokens issued so far; each gets bytes of its own
};

}  // namespace hub::test_support
