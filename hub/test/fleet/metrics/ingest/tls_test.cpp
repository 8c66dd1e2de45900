// The agent routes as an agent on another machine meets them: curl on a test
// host, over TLS to the hub's own listener, behind the request gate with its
// permitted networks; every answer with its status, body and headers, and
// the refusal events its address and its device earn.

#include "fleet/access/listen/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"
#include "fleet/access/layer.hpp"
#include "fleet/access/listen/bind.hpp"
#include "fleet/access/listen/listen.hpp"
#include "fleet/metrics/ingest/routes.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::metrics::ingest {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;

// The database pool on a thread of its own, shared by the listener's threads
// as the hub's lanes share theirs.
class DatabaseLane {
  public:
    // Blocks until the connection attempt has ended. The thread must be running io_ by then,
    // because get() waits on a coroutine that only that thread can advance. A failed attempt
    // leaves pool_ empty, so a caller checks pool() before using it.
    explicit DatabaseLane(const std::string& url) {
        thread_ = std::thread([this] { io_.run(); });
        asio::co_spawn(io_, connect(url), asio::use_future).get();
    }
    // The pool is closed while the thread still runs io_. Then the work guard goes, stop() makes
    // run() return even if handlers are still queued, and the join keeps io_ alive until the
    // thread has left it.
    ~DatabaseLane() {
        if (pool_) {
            pool_->close();
        }
        work_.reset();
        io_.stop();
        thread_.join();
    }
    DatabaseLane(const DatabaseLane&) = delete;
    DatabaseLane& operator=(const DatabaseLane&) = delete;

    const std::optional<pg::Pool>& pool() const { return pool_; }

  private:
    // Takes the url by value so that the coroutine's frame owns its copy across the suspension.
    asio::awaitable<void> connect(std::string url) {
        auto pool = co_await pg::Pool::connect(io_.get_executor(), url);
        if (pool) {
            pool_.emplace(std::move(*pool));
        }
    }

    asio::io_context io_;
    // Keeps run() from returning while nothing is queued, as in the gap between the thread's start
    // and the first co_spawn, and whenever no query is under way.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    // Declared after io_ and so destroyed before it, since the pool was given that context's
    // executor.
    std::optional<pg::Pool> pool_;
};

// The hub's entrance on a test host's link: its TLS settings, serving loop
// and connection limits, bound to the address the hub's own start-up would
// refuse as public (the test range is a documentation range).
class Entrance {
  public:
    // On a certificate that does not load, settings that cannot be made or an address that cannot
    // be bound, the constructor returns early: port_ stays 0, served_ stays invalid and no thread
    // has started. The test asserts on port() to notice this.
    Entrance(const std::string& address, const access::listen::TlsFiles& files,
             http::Respond router)
        : stop_(io_, std::chrono::steady_clock::time_point::max()) {
        namespace listen = access::listen;
        auto key = listen::certificate::load(files);
        if (!key) {
            return;
        }
        auto settings =
            listen::tls::server_config(std::make_shared<listen::certificate::Current>(*key));
        // Port 0 lets the system pick a free port, so parallel runs do not compete for a fixed
        // one.
        auto acceptor = listen::bind::bind(
            io_.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
        if (!settings || !acceptor) {
            return;
        }
        listen::Listening listening;
        listening.tls = std::move(*settings);
        listening.acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acceptor));
        // The port is read back here because the next statement moves the listening away, and its
        // acceptor with it.
        port_ = listening.acceptor->local_endpoint().port();
        served_ = asio::co_spawn(
            io_,
            serve(listen::Entrance{std::move(listening), nullptr, listen::Gate{}}, router, &stop_),
            asio::use_future);
        // There is no work guard here, so the serving coroutine has to be spawned before the
        // threads start: a run() that found nothing to do would return at once. With two threads,
        // handlers of different connections can run at the same time.
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    // Cancelling stop_ ends the wait inside serve(), and the future then reports that the serving
    // loop is done. Only after that is io_ stopped and joined. After an early return of the
    // constructor the posted cancel never runs, served_ is invalid and threads_ is empty, so
    // nothing waits.
    ~Entrance() {
        asio::post(io_, [this] { stop_.cancel(); });
        if (served_.valid()) {
            // Bounded, so that a loop that does not end cannot hang the test run; 20 seconds
            // leaves room beyond the 5 that serve() passes to serve_until.
            served_.wait_for(std::chrono::seconds(20));
        }
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    Entrance(const Entrance&) = delete;
    Entrance& operator=(const Entrance&) = delete;

    unsigned short port() const { return port_; }

  private:
    // Cancelling the timer completes the wait with an error. redirect_error puts it in ec, so the
    // coroutine returns normally instead of throwing into the serving loop.
    static asio::awaitable<void> stopped(asio::steady_timer* stop) {
        boost::system::error_code ec;
        co_await stop->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    static asio::awaitable<void> serve(access::listen::Entrance entrance, http::Respond router,
                                       asio::steady_timer* stop) {
        // The lambda hands the bare pointer to a static coroutine, whose frame keeps its own copy.
        // The wait therefore does not depend on how long the lambda object lives, only on stop_,
        // which outlasts the threads.
        auto until_stopped = [stop] { return stopped(stop); };
        co_await entrance.serve_until(std::move(router), std::move(until_stopped),
                                      std::chrono::seconds(5));
    }

    asio::io_context io_;
    // A signal rather than a clock: its expiry is the largest time point, so the wait ends through
    // cancel().
    asio::steady_timer stop_;
    std::vector<std::thread> threads_;
    std::future<void> served_;
    // 0 means that nothing is listening.
    unsigned short port_ = 0;
};

// What post() made of curl's output: head holds the status line and headers, body whatever follows
// the first blank line. status stays 0 when no HTTP/1.1 status line came back, as after a failed
// handshake, so it matches no expected code.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;

    // The leading newline ties each match to the start of a header line; the status line comes
    // first, so a header always has one before it. The value is matched as a prefix, so a charset
    // after application/json would still pass.
    bool headed_as_json() const {
        return head.find("\nContent-Type: application/json") != std::string::npos &&
               head.find("\nCache-Control: no-store") != std::string::npos;
    }
};

// curl on the test host, trusting only the hub's certificate.
class Agent {
  public:
    Agent(const pelko::testing::NetnsHost& host, std::string origin, std::string ca)
        : host_(host), origin_(std::move(origin)), ca_(std::move(ca)) {}

    // Sends the body through a temporary file, so its size and quotes never meet the shell. path
    // and options do go into the command line as they are: a caller quotes its own options, as
    // bearer() does.
    Answer post(const std::string& path, const std::string& body,
                const std::string& options = "") const {
        // mkstemp creates the file and writes its final name over the X's, which is why name is a
        // writable array. Its descriptor is closed at once, since the stream below opens the file
        // by name.
        char name[] = "/tmp/pelko-agent-body-XXXXXX";
        ::close(::mkstemp(name));
        // The stream is a temporary, destroyed at the end of this statement, so the body is
        // flushed and closed before curl reads it.
        std::ofstream(name, std::ios::binary | std::ios::trunc) << body;
        // -i puts the headers ahead of the body in one output, and sed drops the carriage returns
        // so that the blank line between them is a plain double newline. --data-binary sends the
        // file byte for byte, where plain --data would strip line breaks.
        auto ran =
            host_.run("curl -sS --noproxy '*' --http1.1 --max-time 30 --cacert " + ca_ +
                      " -i -o - -X POST -H 'Content-Type: application/json' " + options +
                      " --data-binary @" + name + " '" + origin_ + path + "' | sed 's/\\x0d//g'");
        std::remove(name);
        Answer a;
        // Without a blank line split is npos: substr then gives the whole output as head, and body
        // is empty. An error message from curl thus ends up in head, which the assertions print.
        const auto split = ran.output.find("\n\n");
        a.head = ran.output.substr(0, split);
        a.body = split == std::string::npos ? "" : ran.output.substr(split + 2);
        if (ran.output.starts_with("HTTP/1.1 ")) {
            // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 204 No Content" yields the three
            // digits from position 9, 204.
            a.status = std::stoi(ran.output.substr(9, 3));
        }
        return a;
    }

  private:
    // Held by reference, so the host must outlive the agent.
    const pelko::testing::NetnsHost& host_;
    std::string origin_;
    std::string ca_;
};

// A curl option already in single quotes for the shell; the token must not contain one itself.
std::string bearer(const std::string& token) {
    return "-H 'Authorization: Bearer " + token + "'";
}

// Two points of two series on the 10-second grid, ending now.
std::string batch(ids::DeviceId device) {
    using namespace std::chrono;
    // Rounds down to the grid: at 12:00:37 the remainder is 7, so last is 12:00:30 and the batch
    // holds 12:00:20 and 12:00:30. Neither point lies in the future.
    const auto now = floor<seconds>(system_clock::now());
    const auto last = now - now.time_since_epoch() % seconds(10);
    // Means and maxima belong to the series by position: 40 and 50 are the processor's, 70 the
    // disk's. The null says that the disk has no value at the second point.
    return R"({"device":")" + device.to_string() +
           R"(","series":[{"kind":"cpu_percent"},{"kind":"disk_percent","label":"/"}],)"
           R"("points":[{"at":")" +
           agent_core::wire::times::serialize(last - seconds(10)) + R"(","mean":[40,70]},{"at":")" +
           agent_core::wire::times::serialize(last) + R"(","mean":[50,null],"max":[90,null]}]})";
}

// An open enrolment code of the device, its digest stored as enrolAgent does.
std::string open_code(const pelko::testing::TestDatabase& db, ids::DeviceId device) {
    // Fresh random bytes for each call, so two codes do not collide on their digest.
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(RAND_bytes(bytes.data(), bytes.size()), 1);
    auto code = agent_core::wire::EnrolmentCode::from_random(bytes);
    std::string digest;
    for (auto b : code.digest()) {
        digest += fmt::format("{:02x}", b);
    }
    // Only the digest reaches the table, as hex that decode() turns back into bytes; the readable
    // code exists just in the returned string. The expiry counts from the database's clock.
    db.run_sql(Login::Owner, fmt::format("insert into metrics.enrolments (code_sha256, device_id, "
                                         "expires_at) values (decode('{}', 'hex'), '{}', now() + "
                                         "interval '15 minutes')",
                                         digest, device.to_string()));
    return std::string(code.text());
}

// One enrolment yields the token that the cases then use, the renewal follows once they are done,
// and the event log is read last. The expected events depend on the order of the cases, so a new
// case belongs after the first refusal of its kind.
TEST(AgentRoutesOverTls, AnswerEveryCodeToATestHost) {
    PELKO_SKIP_UNLESS_ROOT();
    test_support::MigratedDatabase migrated;
    const auto& db = migrated.database();
    const auto site = inv::add_site(db, "home", "10.9.0.0/16");
    const auto nas = inv::add_device(db, site, "nas");
    // The gate admits by permitted network, so the test hosts' range has to be on the list before
    // the first request; otherwise the agent routes would not be reached.
    db.run_sql(Login::Owner,
               "insert into access.permitted_networks (id, cidr, label) values "
               "(gen_random_uuid(), '198.51.100.0/24', 'test hosts')");
    pelko::testing::NetnsHost host;

    char folder[] = "/tmp/pelko-agent-tls-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(folder);
    const std::string cert = (dir / "hub.pem").string();
    const std::string key = (dir / "hub.key").string();
    // curl connects by address, so the certificate must carry that address as a subject
    // alternative name; the common name would not do. It is self-signed, which lets the same file
    // serve as curl's --cacert, and -nodes leaves the key without a passphrase.
    auto made = pelko::testing::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=pelko-hub -addext subjectAltName=IP:" +
        host.peer_address() + " -keyout " + key + " -out " + cert);
    ASSERT_EQ(made.status, 0) << made.output;

    DatabaseLane lane(db.runtime_url());
    ASSERT_TRUE(lane.pool());
    const pg::Pool& pool = *lane.pool();
    events::Bus bus;
    http::Router router = routes::agent_router(
        routes::make_state(pool, feed::Feed::make(), bus, clock::system_clock()));
    // The gate is layered on before service() hands the router to the entrance.
    router.layer(access::layer::admit(
        access::layer::Edge(pool, bus, [] { return std::chrono::system_clock::now(); })));
    // Declared after the lane, the bus and the router, and so destroyed first: serving ends before
    // anything the handlers use goes away.
    Entrance entrance(host.peer_address(), access::listen::TlsFiles{cert, key}, router.service());
    ASSERT_NE(entrance.port(), 0);
    const Agent agent(
        host, "https://" + host.peer_address() + ":" + std::to_string(entrance.port()), cert);

    // The code is opened right here, well inside its 15 minutes, and exchanged for the token that
    // the rest of the test presents.
    const Answer enrolled =
        agent.post("/agent/v1/enrol", R"({"code":")" + open_code(db, nas) + R"("})");
    ASSERT_EQ(enrolled.status, 200) << enrolled.head << enrolled.body;
    EXPECT_TRUE(enrolled.headed_as_json()) << enrolled.head;
    const std::string token =
        std::string(json::parse(enrolled.body).as_object().at("token").as_string());

    // Spaces after the JSON value are legal, so the batch stays valid while it grows to exactly
    // the limit. Its 204 below shows that the limit itself is still accepted, and the case with
    // 524289 declared that one byte more is not.
    std::string full = batch(nas);
    full += std::string(routes::kPushBodyLimit - full.size(), ' ');
    // Each row is one request and its expected answer. 4097 spaces are not JSON either, yet the
    // answer is 413, so size is judged before content. $'...' has the shell turn \t into a real
    // tab. The trickling body has over 8000 bytes at 1K a second, some eight seconds, which stays
    // below curl's own limit of 30: the 503 comes from the hub.
    const struct {
        const char* what;
        std::string path;
        std::string body;
        std::string options;
        int status;
        std::string error;  // the refusal's code, or nothing
    } cases[] = {
        {"no token", "/agent/v1/push", batch(nas), "", 401, "TOKEN_REFUSED"},
        {"no enrolment request", "/agent/v1/enrol", "[]", "", 401, "ENROLMENT_REFUSED"},
        {"an enrolment over its limit", "/agent/v1/enrol", std::string(4097, ' '), "", 413,
         "TOO_LARGE"},
        {"two Authorization headers", "/agent/v1/push", batch(nas),
         bearer(token) + " " + bearer(token), 401, "TOKEN_REFUSED"},
        {"a tab after Bearer", "/agent/v1/push", batch(nas),
         "-H $'Authorization: Bearer\\t" + token + "'", 401, "TOKEN_REFUSED"},
        {"not JSON", "/agent/v1/push", "{", bearer(token), 400, "MALFORMED"},
        {"another device", "/agent/v1/push", batch(ids::DeviceId::make()), bearer(token), 403,
         "WRONG_DEVICE"},
        // Declared and never sent: a route that waited for the body would
        // answer only once the body time had passed.
        {"524289 declared", "/agent/v1/push", "{}", bearer(token) + " -H 'Content-Length: 524289'",
         413, "TOO_LARGE"},
        {"524288 bytes", "/agent/v1/push", full, bearer(token), 204, ""},
        {"a point from long ago", "/agent/v1/push",
         R"({"device":")" + nas.to_string() +
             R"(","series":[{"kind":"load_1"}],"points":[{"at":"2020-01-01T00:00:00Z","mean":[1]}]})",
         bearer(token), 422, "OUT_OF_RANGE"},
        {"a renewal that is an array", "/agent/v1/renew", "[]", bearer(token), 400, "MALFORMED"},
        {"a body that trickles past its time", "/agent/v1/push",
         batch(nas) + std::string(8000, ' '), bearer(token) + " --limit-rate 1K", 503,
         "UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = agent.post(c.path, c.body, c.options);
        EXPECT_EQ(a.status, c.status) << a.head << a.body;
        if (c.error.empty()) {
            EXPECT_EQ(a.body, "");
        } else {
            // Compared whole, so a refusal tells the agent its code and nothing else.
            EXPECT_EQ(a.body, R"({"error":")" + c.error + R"("})");
            EXPECT_TRUE(a.headed_as_json()) << a.head;
        }
    }

    // The same token still works after the refusals above; none of them has used it up.
    const Answer renewed = agent.post("/agent/v1/renew", "{}", bearer(token));
    ASSERT_EQ(renewed.status, 200) << renewed.head << renewed.body;
    EXPECT_TRUE(renewed.headed_as_json()) << renewed.head;
    const json::object fresh = json::parse(renewed.body).as_object();
    // Exactly two fields, so anything added to the answer has to be added here as well.
    EXPECT_EQ(fresh.size(), 2u);
    EXPECT_TRUE(fresh.contains("token") && fresh.contains("expiresAt")) << renewed.body;
    EXPECT_TRUE(renewed.body.starts_with(R"({"token":"pelko_agent_)")) << renewed.body;

    // The refusals before a token was admitted count against the host's
    // address, those after it against the device: one event a minute each.
    const auto events = [&](const std::string& where) {
        return db.query_text(Login::Owner, "select count(*) from events.event_log where " + where);
    };
    // Five of the cases are refused before a token is admitted and several after it, but each
    // group falls into one minute and leaves one event: 1 + 1 = 2. The trickling case is the slow
    // one, at several seconds.
    EXPECT_EQ(events("message like 'Refused an agent%'"), "2");
    // The event carries the refusal that came first. For the address that is the push without a
    // token, so the enrolment refusals that follow leave no message of their own. No device is
    // known at that point, hence the null.
    EXPECT_EQ(events("message = 'Refused an agent push from " + host.address() +
                     ": TOKEN_REFUSED.' and device_id is null and severity = 'warning'"),
              "1");
    // For the device the first refusal is the body "{", so the event says MALFORMED and not
    // WRONG_DEVICE, which comes next.
    EXPECT_EQ(events("message = 'Refused an agent push from " + host.address() +
                     ": MALFORMED.' and device_name = 'nas'"),
              "1");
    // curl reads the certificate from this folder on every post, so it can go only after the last
    // one.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hub::fleet::metrics::ingest
