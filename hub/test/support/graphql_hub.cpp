/*
 * Runs a hub's request handling inside the test process, against a test database and a clock the
 * test holds. `run` connects the pool, fills the dependencies, builds the routes into one service
 * and then runs the test's body; issuing tokens and sending requests rely on that pool and
 * service, so they belong inside the body. Requests take one of two ways: handed to the service
 * directly, or sent over a loopback connection through the real serving loop. The variants for
 * secrets take them masked, unmask them only into buffers reserved beforehand and wipe those
 * buffers, so that a search of the process's memory finds the hub's copies and not the test's.
 */
#include "support/graphql_hub.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>

#include "fleet/access/layer.hpp"
#include "fleet/access/origin.hpp"
#include "fleet/access/store/keys.hpp"
#include "fleet/access/store/tokens.hpp"
#include "fleet/events/ids.hpp"
#include "http/connection.hpp"
#include "provider_github/declaration.hpp"
#include "routes.hpp"
#include "testing/async.hpp"
#include "testing/egress.hpp"
#include "testing/memory.hpp"

namespace hub::test_support {

namespace {

namespace bh = boost::beast::http;
namespace json = boost::json;
namespace access = fleet::access;

// A body that is not JSON is no failure here: `json` keeps its default and the raw text stays in
// `body`. A header sent twice stays as two entries.
Answer answer_of(const http::Response& response) {
    Answer answer;
    answer.status = response.result_int();
    for (const auto& field : response) {
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    answer.body = response.body();
    boost::system::error_code ec;
    auto value = json::parse(answer.body, ec);
    if (!ec) {
        answer.json = std::move(value);
    }
    return answer;
}

// The config's deny list when the test gives one; the test hosts' networks
// alone otherwise, as for the hubs the tests start.
fleet::targets::AddressPolicy test_policy(const config::Config& config) {
    auto networks = config.probe_deny;
    if (networks.empty()) {
        // The fallback goes through the config's own reader. If the text cannot be read, the test
        // is marked failed and continues with an empty list.
        auto read = config::networks("PELKO_PROBE_DENY", pelko::testing::probe_deny());
        EXPECT_TRUE(read.has_value());
        networks = read.value_or(std::vector<config::Network>{});
    }
    std::vector<fleet::targets::DenyNetwork> deny;
    for (const auto& n : networks) {
        deny.push_back(fleet::targets::DenyNetwork{n.address, n.prefix});
    }
    return fleet::targets::AddressPolicy(std::move(deny));
}

}  // namespace

// Names match without regard to case, and of a repeated header the first value is given.
std::optional<std::string> Answer::header(std::string_view name) const {
    for (const auto& [have, value] : headers) {
        if (boost::beast::iequals(have, name)) {
            return value;
        }
    }
    return std::nullopt;
}

GraphqlHub::GraphqlHub() : vault_(fleet::credentials::vault::Vault::from_key(test_vault_key)) {
    config.public_origin = std::string(config::default_public_origin);
}

// The same id that `add_operator` inserts, so the keys and tokens `issue` writes name that
// operator.
access::OperatorId GraphqlHub::operator_id() const {
    return access::OperatorId{*pg::Uuid::parse(test_operator_id)};
}

// Goes through the test database as its owner and not through `pool_`, so it does not need `run`
// to have connected. A name like O'Neil becomes the literal 'O''Neil'.
void GraphqlHub::add_operator(std::string_view username, std::string_view password_hash) {
    // Test-chosen texts; quotes doubled so that they stay literals.
    auto literal = [](std::string_view text) {
        std::string out = "'";
        for (char c : text) {
            out += c;
            if (c == '\'') {
                out += '\'';
            }
        }
        return out + "'";
    };
    db_.run_sql(Login::Owner,
                fmt::format("insert into access.operators (id, username, password_hash, "
                            "created_at) values ('{}', {}, {}, now())",
                            test_operator_id, literal(username), literal(password_hash)));
}

// Settings have to be in place before this is called: the config is copied and the routes are
// built once, ahead of the body. A later change to `config` or `areas` does not reach the service
// already built.
void GraphqlHub::run(std::function<asio::awaitable<void>()> body) {
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The pool and everything holding it belong to this run's executor:
        // they go before it does, however the body ends.
        struct Release {
            // Declared ahead of the other locals, so it is destroyed after them: the local pool
            // handle and route table go first, then the members. Among the members the service and
            // the dependencies go before `pool_`, since both hold the pool.
            GraphqlHub& hub;
            ~Release() {
                hub.service_ = http::Service();
                hub.dependencies_ = schema::Dependencies();
                hub.pool_.reset();
            }
        } release{*this};

        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url(), pool_settings);
        PELKO_CO_ASSERT(pool.has_value());
        pool_ = *pool;
        dependencies_.config = std::make_shared<const config::Config>(config);
        dependencies_.pool = *pool;
        dependencies_.clock = clock_;
        dependencies_.bus = bus_;
        dependencies_.build_updates = build_updates;
        dependencies_.release_bucket = release_bucket;
        dependencies_.vault = vault_;
        dependencies_.sightings = sightings_;
        dependencies_.policy = test_policy(config);
        dependencies_.live = live_;
        dependencies_.vpn_feed = vpn_feed;
        dependencies_.vpn_broker = vpn_broker;
        dependencies_.executor = ex;
        // A test's own sources are used as they are, and the config's GitHub origins then play no
        // part in making them.
        if (sources) {
            dependencies_.sources = *sources;
        } else {
            // The API and web origins fall back separately, so a test may set one and keep the
            // default for the other.
            std::string api = config.github_api_origin.empty()
                                  ? std::string(config::default_github_api_origin)
                                  : config.github_api_origin;
            std::string web = config.github_web_origin.empty()
                                  ? std::string(config::default_github_web_origin)
                                  : config.github_web_origin;
            auto made = engine::sources::setup({provider_github::declaration(api, web)}, {},
                                               test_policy(config));
            PELKO_CO_ASSERT(made.has_value());
            dependencies_.sources = std::move(*made);
        }

        schema::BuildOptions options;
        options.areas = areas;
        options.added = added;
        options.loaders = loaders;
        http::Router table;
        // The whole table is built from the dependencies alone. The routers a test added are
        // merged only in the other branch, next to the single GraphQL route.
        if (whole_table) {
            access::layer::Edge edge(*pool, bus_, [clock = clock_] { return clock->now(); });
            table = routes::all_routes(dependencies_, std::move(edge), std::move(options));
        } else {
            routes::GraphqlRoute route;
            route.origin = access::origin::PublicOrigin{config.public_origin};
            route.pool = *pool;
            route.now = [clock = clock_] { return clock->now(); };
            route.schema = schema::build_schema(dependencies_, std::move(options));
            table = routes::routes(std::move(route));
            for (const MakeRouter& make : routers_) {
                table.merge(make(dependencies_));
            }
        }
        // Made only once the table has its last router, and set before the body runs, as the
        // request helpers use it directly.
        service_ = table.service();
        co_await body();
    });
}

// Needs the pool that `run` connects. The token's bytes are one counter value repeated, so
// successive calls give different tokens and a test gets the same ones on each run.
asio::awaitable<IssuedToken> GraphqlHub::issue(TokenRequest request) {
    std::array<std::uint8_t, access::tokens::token_bytes> bytes;
    bytes.fill(++issued_);
    auto token = access::tokens::Token::from_random(bytes);
    const auto now = clock_->now();
    IssuedToken issued;
    issued.token = std::string(token.text());
    if (request.kind == access::AccessKind::ApiKey) {
        // For an API key `text` is the secret part alone, while other kinds use the whole token
        // text. The stored hash comes from the same token object in both cases.
        issued.text = std::string(token.key_secret().view());
        access::store::keys::NewKey key;
        key.id = access::ApiKeyId{fleet::events::new_uuid_v7()};
        key.operator_id = operator_id();
        key.token_hash = token.hash();
        // A key without a name takes the counter's value, for instance "key 3" when the counter
        // stands at 3.
        key.name = request.name.empty() ? fmt::format("key {}", issued_) : request.name;
        key.scope = request.scope;
        key.made_for = std::string(access::actor::stored(request.made_for));
        key.display_prefix = token.key_display_prefix();
        key.expires_at = now + request.valid_for;
        key.created_at = now;
        // A key's id is chosen here before the insert; for the other kinds the id comes back from
        // the insert.
        issued.id = key.id.value;
        co_await write_key(key);
    } else {
        issued.text = issued.token;
        access::store::tokens::NewToken row{token.hash(), operator_id(), request.kind,
                                            request.scope, now + request.valid_for};
        issued.id = co_await write_token(row, now);
    }
    co_return issued;
}

// Failures are recorded, not thrown: `issue` still returns its text, and the test runs on marked
// as failed.
asio::awaitable<void> GraphqlHub::write_key(const access::store::keys::NewKey& key) {
    auto connection = co_await pool_->acquire();
    EXPECT_TRUE(connection.has_value()) << "no connection to issue a token with";
    if (connection) {
        auto stored = co_await access::store::keys::insert_key(*connection, key);
        EXPECT_TRUE(stored.has_value()) << "the API key row was not written";
    }
}

asio::awaitable<pg::Uuid> GraphqlHub::write_token(const access::store::tokens::NewToken& row,
                                                  clock::Instant now) {
    // Stays at its default value when there is no connection or the insert fails, and the
    // expectations below have then marked the test failed.
    pg::Uuid id;
    auto connection = co_await pool_->acquire();
    EXPECT_TRUE(connection.has_value()) << "no connection to issue a token with";
    if (connection) {
        auto written = co_await access::store::tokens::insert_token(*connection, row, now);
        EXPECT_TRUE(written.has_value()) << "the token row was not written";
        if (written) {
            id = written->value;
        }
    }
    co_return id;
}

asio::awaitable<Answer> GraphqlHub::post(std::string query, json::object variables,
                                         Headers headers) {
    json::object request{{"query", std::move(query)}};
    // Without variables the member is left out of the request instead of being sent as an empty
    // object.
    if (!variables.empty()) {
        request["variables"] = std::move(variables);
    }
    http::testing::Call call_{bh::verb::post,
                              "/graphql",
                              {{"content-type", "application/json"}},
                              json::serialize(request)};
    call_.peer.client = headers.client;
    // The table holds pointers so that the loop can move each value out of `headers`, which this
    // call owns. An empty value means that the header is not sent at all, which differs from
    // sending it empty.
    const std::pair<const char*, std::string*> named[] = {{"authorization", &headers.authorization},
                                                          {"origin", &headers.origin},
                                                          {"cookie", &headers.cookie},
                                                          {"pelko-actor", &headers.actor}};
    for (const auto& [name, value] : named) {
        if (!value->empty()) {
            call_.headers.emplace_back(name, std::move(*value));
        }
    }
    // Added after the named ones and without a check for duplicates, so a test can send a header a
    // second time through `more`.
    for (auto& header : headers.more) {
        call_.headers.push_back(std::move(header));
    }
    co_return co_await call(std::move(call_));
}

// The secret goes between neighbouring pieces, so n pieces hold it n - 1 times: {"a", "b"} gives
// a, the secret, b. Of the headers only authorization and origin are sent; cookie, actor and
// `more` are not.
asio::awaitable<Answer> GraphqlHub::post_in_place(std::vector<std::string> around,
                                                  std::string masked, Headers headers) {
    // Counts the secret once per piece, one more than is used. Pieces of 10 and 5 bytes with a
    // secret of 20 reserve 55 for a body of 35, so the body does not reallocate and leave an
    // earlier copy behind in freed memory.
    std::size_t size = 0;
    for (const auto& piece : around) {
        size += piece.size() + masked.size();
    }
    std::string body;
    body.reserve(size);
    for (std::size_t i = 0; i < around.size(); ++i) {
        if (i > 0) {
            pelko::testing::append_unmasked(body, masked);
        }
        body += around[i];
    }
    http::testing::Call ask{bh::verb::post, "/graphql", {{"content-type", "application/json"}}, ""};
    ask.peer.client = headers.client;
    if (!headers.authorization.empty()) {
        ask.headers.emplace_back("authorization", headers.authorization);
    }
    if (!headers.origin.empty()) {
        ask.headers.emplace_back("origin", headers.origin);
    }
    auto exchange = http::testing::exchange_for(ask);
    // Lends the handler a view of `body` at once instead of a copy. The view and the captured
    // reference hold because `body` lives in this coroutine until the response is there.
    exchange.body_now = [&body](std::size_t limit, http::BodyUse use) {
        if (body.size() > limit) {
            use(std::unexpected(http::BodyError::TooLarge));
        } else {
            use(std::string_view(body));
        }
        return true;
    };
    auto reply = service_.reply(exchange);
    http::Response response;
    // A reply may be complete already or still be a task; the task has to be awaited before there
    // is a response to read.
    if (reply.ready()) {
        response = std::move(reply.response());
    } else {
        auto task = std::move(reply).task();
        response = co_await std::move(task);
    }
    // Wiped only now, since the handler may read the lent view until its task ends. The whole
    // capacity is cleared, not just the length in use.
    explicit_bzero(body.data(), body.capacity());
    co_return answer_of(response);
}

namespace {

// Whether `room` holds a whole answer: its head and as much body as it
// says.
bool whole_answer(std::string_view room) {
    const auto end = room.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return false;
    }
    // The match is exact, including case. An answer without this header does not count as whole,
    // so reading goes on until the connection ends or the room is full.
    constexpr std::string_view length = "Content-Length: ";
    const auto at = room.substr(0, end).find(length);
    if (at == std::string_view::npos) {
        return false;
    }
    // stoul stops at the first character that is no digit, so the 12 characters may run into the
    // next line: "20\r\nDate: Mo" gives 20.
    const auto size = std::stoul(std::string(room.substr(at + length.size(), 12)));
    // With the blank line found at 96, the body starts at 100; a length of 20 makes the answer
    // whole at 120 bytes.
    return room.size() >= end + 4 + size;
}

// One request, `head` and `body`, over a loopback connection that the hub's
// own serving loop serves; the head is wiped once written. The answer is
// read into `room` as far as its reserved capacity goes, or, with
// `while_open`, until it is whole, and then `while_open` runs before the
// connection closes.
asio::awaitable<std::string_view> served(const http::Service& service, asio::ip::address client,
                                         std::string& head, const std::string& body,
                                         std::string& room,
                                         const std::function<void()>& while_open = {}) {
    using tcp = asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so the connect
    // below completes through its backlog before anything accepts, and one coroutine can do both
    // in turn.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket socket(ex);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    http::Peer peer;
    // The client address is the one the test names, not the loopback address the connection comes
    // from; the port is the real one.
    peer.client = client;
    peer.port = accepted.remote_endpoint().port();
    // The service is captured by value because the serving loop is detached and may still hold the
    // router after this call has returned.
    auto router = std::make_shared<const http::Respond>(
        [service](http::Exchange& exchange) { return service.reply(exchange); });
    const http::ConnectionLimits limits{std::chrono::seconds(10), std::chrono::seconds(10),
                                        std::chrono::seconds(30)};
    // The loop shares this coroutine's executor and gets its turns while the write and the reads
    // below wait.
    asio::co_spawn(ex,
                   http::serve(http::AnyStream(std::move(accepted)), peer, std::move(router),
                               limits, http::Connections::make()),
                   asio::detached);
    // Two buffers in one write, so the head, which may hold a secret, is not joined with the body
    // into a further string.
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(socket, out, asio::use_awaitable);
    // Only after the write has completed, as the socket reads from `head` until then.
    explicit_bzero(head.data(), head.capacity());

    // Growing to the existing capacity does not reallocate, so the answer stays in the one buffer
    // that the caller can wipe. An answer longer than that is cut off, and a room with no capacity
    // reads nothing.
    room.resize(room.capacity());
    std::size_t got = 0;
    while (got < room.size()) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(room.data() + got, room.size() - got),
                                            asio::as_tuple(asio::use_awaitable));
        got += n;
        // A close by the server arrives as an error and ends the loop. With `while_open` the
        // connection is kept alive and no close is due, so the end has to be worked out from the
        // length.
        if (ec || (while_open && whole_answer(std::string_view(room.data(), got)))) {
            break;
        }
    }
    if (while_open) {
        while_open();
    }
    // The view points into `room`, so it holds only until the caller changes or destroys that
    // string.
    co_return std::string_view(room.data(), got);
}

// The head is left open: it lacks the blank line, so a caller can add headers and must then end it
// with one more "\r\n".
std::string served_head(std::size_t body_size, bool close = true) {
    return fmt::format(
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n{}",
        body_size, close ? "Connection: close\r\n" : "");
}

}  // namespace

// Of `headers` only the authorization and the client address are used. The head asks for the
// connection to be closed, which is what ends the read.
asio::awaitable<std::string_view> GraphqlHub::post_served(std::string query, json::object variables,
                                                          Headers headers, std::string& room) {
    json::object request{{"query", std::move(query)}};
    if (!variables.empty()) {
        request["variables"] = std::move(variables);
    }
    const std::string body = json::serialize(request);
    std::string head = served_head(body.size());
    if (!headers.authorization.empty()) {
        head += fmt::format("Authorization: {}\r\n", headers.authorization);
    }
    head += "\r\n";
    // Awaited here and not handed on, because `served` takes `head` and `body` by reference and
    // both live in this coroutine.
    co_return co_await served(service_, headers.client, head, body, room);
}

asio::awaitable<std::string_view> GraphqlHub::post_served_as(std::string query,
                                                             std::string_view masked,
                                                             std::string& room,
                                                             std::function<void()> while_open,
                                                             std::size_t padding) {
    const std::string body = json::serialize(json::object{{"query", std::move(query)}});
    // No "Connection: close", so that the connection is still open when `while_open` runs.
    std::string head = served_head(body.size(), false);
    constexpr std::string_view scheme = "Authorization: Bearer ";
    constexpr std::string_view pad = "X-Padding: ";
    // Reserved before the secret goes in, so that no append moves the head and leaves a copy
    // behind. The 6 covers three line ends of two bytes: after the authorization, after the
    // padding and for the blank line.
    head.reserve(head.size() + scheme.size() + masked.size() + pad.size() + padding + 6);
    head += scheme;
    pelko::testing::append_unmasked(head, masked);
    head += "\r\n";
    if (padding != 0) {
        head += pad;
        head.append(padding, 'p');
        head += "\r\n";
    }
    head += "\r\n";
    co_return co_await served(service_, asio::ip::make_address("127.0.0.1"), head, body, room,
                              while_open);
}

asio::awaitable<GraphqlHub::LeftCopies> GraphqlHub::copies_left(std::string query,
                                                                json::object variables,
                                                                Headers headers, std::string before,
                                                                std::size_t length) {
    std::string room;
    // This capacity is also the most that `served` reads, so the secret has to lie within the
    // first 16384 bytes of the answer.
    room.reserve(16384);
    auto answer =
        co_await post_served(std::move(query), std::move(variables), std::move(headers), room);
    // The secret masked, and the client's copy wiped.
    const auto at = answer.find(before);
    // If `before` is not found, this is the answer's end. Nothing is then masked, and `served`
    // comes out false.
    const auto from = at == std::string_view::npos ? answer.size() : at + before.size();
    // A length of 0 means up to the next quote: with `before` as "token":" an answer holding
    // "token":"abc" gives 3. Without a closing quote it stays 0.
    if (length == 0) {
        const auto end = answer.find('"', from);
        length = end == std::string_view::npos ? 0 : end - from;
    }
    std::string masked;
    masked.reserve(length);
    if (length > 0 && from + length <= answer.size()) {
        for (char plain : answer.substr(from, length)) {
            // Kept masked so that this string is not itself found as a copy of the secret.
            masked += static_cast<char>(plain ^ pelko::testing::kMask);
        }
    }
    LeftCopies left;
    // Has to be worked out before the wipe below, since `answer` is a view into `room`.
    left.served = answer.starts_with("HTTP/1.1 200 ") && length > 0 && masked.size() == length;
    // The client's own buffer holds the secret in plain, so it is cleared before the search and
    // does not add to the counts.
    explicit_bzero(room.data(), room.capacity());
    if (left.served) {
        left.whole = pelko::testing::copies_in_memory(masked);
        // Looks for the last 24 characters as well, which still finds a copy whose beginning has
        // been overwritten. A secret of 43 characters is searched from offset 19, one of 24 or
        // fewer as a whole.
        left.tail = pelko::testing::copies_in_memory(
            std::string_view(masked).substr(length - std::min<std::size_t>(length, 24)));
    }
    co_return left;
}

asio::awaitable<Answer> GraphqlHub::call(http::testing::Call request) {
    auto exchange = http::testing::exchange_for(request);
    // Counts how often the hub reports a sign-in, so a test can tell none, one and several apart.
    // The handler holds the counter through shared ownership, so it stays valid for as long as the
    // handler is kept.
    auto told = std::make_shared<int>(0);
    exchange.signed_in = [told](const http::Credential&) {
        ++*told;
        return http::Keeping::Kept;
    };
    auto response = co_await service_(exchange);
    auto answer = answer_of(response);
    // Read after the response has been awaited, since the handler may run at any point until then.
    answer.signed_in = *told;
    co_return answer;
}

}  // namespace hub::test_support
