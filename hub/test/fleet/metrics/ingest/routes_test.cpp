// The agent routes behind the hub's own connection handling on a loopback
// port, with curl as the agent: enrolment, renewal and push, their answers,
// what they store and the refusal events.

#include "fleet/metrics/ingest/routes.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "agent_core/wire/secrets.hpp"
#include "fleet/access/client_addr.hpp"
#include "http/connection.hpp"
#include "serve/database.hpp"
#include "support/curl.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"

namespace hub::fleet::metrics::ingest {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
namespace wire = agent_core::wire;
using pelko::testing::Login;

// The agent router on a loopback port, behind a layer that attaches the
// client address as the request gate does, on a pool as the hub opens it
// unless `connections` says otherwise.
struct Limits {
    // The defaults are the routes' own constants and the hub's own pool size, so a test names just
    // the limit it is about, as in {.body = std::chrono::milliseconds(500)}.
    std::chrono::steady_clock::duration body = kBodyLimit;
    std::chrono::steady_clock::duration request = kRequestLimit;
    std::size_t connections = serve::pool_settings().max_connections;
};

// The accept loop and its connections run on thread_, while the test calls in from its own
// threads. mutex_ covers what the two sides share: port_, failed_, receiver_ and turns_. url()
// reads port_ without the lock because it is written once, before the constructor returns.
class Listener {
  public:
    // The thread is started in the body, not in the initializer list: thread_ is declared before
    // mutex_ and ready_, and the new thread uses both. url and limits are captured by value
    // because the thread outlives the constructor's parameters.
    explicit Listener(std::string url, Limits limits = {}) {
        thread_ = std::thread([this, url, limits] {
            asio::co_spawn(io_, serve(url, limits), asio::detached);
            io_.run();
        });
        std::unique_lock lock(mutex_);
        // The predicate covers a server that is ready before this wait begins. With a pool that
        // could not connect the wait still ends, and the constructor returns with no one
        // accepting.
        ready_.wait(lock, [&] { return port_ != 0 || failed_; });
    }
    ~Listener() {
        // The accept loop has no end of its own, so run() returns only when stopped, and the join
        // would hang without it. The suspended coroutines, with the pool and the acceptor, are
        // destroyed with io_, which is declared first and so goes last.
        io_.stop();
        thread_.join();
    }
    std::string url(std::string_view path) const {
        // The quotes belong to the result, because curl's arguments are built as one command
        // string.
        return "'http://127.0.0.1:" + std::to_string(port_) + std::string(path) + "'";
    }
    // What the push route published, taken without waiting.
    std::optional<MetricsAdded> published() {
        // An empty result means nothing was ready at this moment, so a test calls this after the
        // push has been answered. The item is moved out, so a second call does not return it
        // again.
        std::lock_guard lock(mutex_);
        if (!receiver_) {
            return std::nullopt;
        }
        auto got = receiver_->try_recv();
        if (!got || !*got) {
            return std::nullopt;
        }
        return std::move(**got);
    }
    // The routes' turns (a copy shares their counts).
    Turns turns() {
        std::lock_guard lock(mutex_);
        // Needs a pool that connected: turns_ is filled together with the state and stays empty
        // otherwise.
        return *turns_;
    }

  private:
    // Connects the pool, builds the state, tells the constructor the port, then accepts until io_
    // is stopped. The arguments are taken by value so that they live in the coroutine's frame
    // across its suspensions.
    asio::awaitable<void> serve(std::string url, Limits agent) {
        auto ex = co_await asio::this_coro::executor;
        pg::PoolSettings settings = serve::pool_settings();
        settings.max_connections = agent.connections;
        auto pool = co_await pg::Pool::connect(ex, url, settings);
        // Port 0 lets the system choose a free port, which local_endpoint() reports below. The
        // acceptor is listening once constructed, so a client that connects before the first
        // async_accept waits in the backlog and is not turned away.
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        std::optional<AgentState> state;
        if (pool) {
            state =
                routes::make_state(*pool, feed::Feed::make(), events::Bus(), clock::system_clock());
            state->body_limit = agent.body;
            state->request_limit = agent.request;
        }
        {
            // Everything is set under one lock before the notification, so the constructor never
            // sees a port without its receiver. Subscribing here, before the first connection is
            // accepted, means no publication of a push can be missed.
            std::lock_guard lock(mutex_);
            failed_ = !pool.has_value();
            port_ = acceptor.local_endpoint().port();
            if (state) {
                receiver_.emplace(state->feed.subscribe());
                turns_.emplace(state->turns);
            }
        }
        ready_.notify_all();
        if (!pool) {
            co_return;
        }
        http::Router router = routes::agent_router(*state);
        router.layer([](http::Request& r, const http::Next& next) -> http::Reply {
            r.extensions.insert(access::ClientAddr{r.peer().client});
            return next(r);
        });
        auto respond = std::make_shared<const http::Respond>(router.service());
        auto connections = http::Connections::make();
        const http::ConnectionLimits limits{std::chrono::seconds(10), std::chrono::seconds(10),
                                            std::chrono::seconds(20)};
        while (true) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            http::Peer peer;
            // The address has to be read before the socket is moved into the stream below.
            peer.client = socket.remote_endpoint().address();
            // Each connection gets a coroutine of its own, so a push that waits on a database lock
            // does not keep the next one from being accepted. The tests that hold locks depend on
            // this.
            asio::co_spawn(
                ex,
                http::serve(http::AnyStream(std::move(socket)), peer, respond, limits, connections),
                asio::detached);
        }
    }

    asio::io_context io_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    // Zero means not listening yet; the constructor waits for it to change.
    unsigned short port_ = 0;
    bool failed_ = false;
    std::optional<feed::Receiver> receiver_;
    std::optional<Turns> turns_;
};

using Answer = test_support::CurlAnswer;
using test_support::curl;

// Two lower-case digits a byte, high half first: 0xAF gives b >> 4 = 10, "a", and b & 15 = 15,
// "f". PostgreSQL's encode(..., 'hex') writes the same form, so the results can be compared as
// text.
std::string hex(const wire::Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// A file holding the body, for curl's --data-binary.
class BodyFile {
  public:
    explicit BodyFile(const std::string& body) {
        char name[] = "/tmp/pelko-agent-body-XXXXXX";
        // mkstemp replaces the X's in name with a unique ending and creates the file, so tests
        // running side by side do not share one. Its descriptor is not needed, as the stream below
        // opens the file by its path.
        const int fd = mkstemp(name);
        close(fd);
        path_ = name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so curl reads the whole body.
        std::ofstream(path_, std::ios::binary) << body;
    }
    ~BodyFile() { std::remove(path_.c_str()); }
    // A file spares the body's quotes from the command string and carries bodies of half a
    // megabyte; --data-binary sends the bytes unchanged, where plain --data would drop line
    // breaks.
    std::string arg() const { return "--data-binary @" + path_; }

  private:
    std::string path_;
};

// Waits for `done` until the limit passes; polls, it sleeps for no event.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a poll interval
    }
    // One last look, so that a condition met during the final sleep still counts, and a limit of
    // zero still checks once.
    return done();
}

// A psql session holding locks in an open transaction until released. It
// takes its name only once its statements are done, so that its name alone
// says the locks are held.
class Holder {
  public:
    Holder(const pelko::testing::TestDatabase& db, const std::string& statements) : db_(db) {
        // -X keeps a personal psqlrc out. ON_ERROR_STOP makes psql quit at a failing statement, so
        // the name below is never set and held() reports false once the wait runs out.
        const std::string cmd =
            "psql -X -q -v ON_ERROR_STOP=1 '" + db.owner_url() + "' >/dev/null 2>&1";
        psql_ = popen(cmd.c_str(), "w");
        if (psql_ == nullptr) {
            return;
        }
        std::fputs(
            ("begin;\n" + statements + "\nset application_name = '" + kName + "';\n").c_str(),
            psql_);
        // The pipe is buffered; without the flush psql would not receive the statements and the
        // wait below would run to its limit.
        std::fflush(psql_);
        // "idle in transaction" says that psql has finished what it was sent and keeps its
        // transaction open. The query logs in as the owner, the role psql itself uses, since a
        // role can see the state of its own sessions.
        held_ = eventually([&] {
            return db_.query_text(Login::Owner,
                                  "select count(*) from pg_stat_activity where datname = "
                                  "current_database() and application_name = '" +
                                      std::string(kName) + "' and state = 'idle in transaction'") ==
                   "1";
        });
    }
    // A test that leaves early through a failed ASSERT still gives the locks back here.
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    static constexpr const char* kName = "pelko-lock-holder";

    bool held() const { return held_; }
    // The commit frees the locks, and pclose waits for psql to exit, so they are gone when this
    // returns. Clearing psql_ makes a second call, such as the destructor's after an explicit
    // release, do nothing.
    void release() {
        if (psql_ != nullptr) {
            std::fputs("commit;\n", psql_);
            pclose(psql_);
            psql_ = nullptr;
        }
    }

  private:
    const pelko::testing::TestDatabase& db_;
    FILE* psql_ = nullptr;
    bool held_ = false;
};

class AgentRoutes : public ::testing::Test {
  protected:
    const std::chrono::sys_seconds began_ =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    void SetUp() override {
        // Some tests query whole tables without a device filter, so they rely on this site and
        // this device being the only ones until they add more.
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
        device_ = inv::add_device(db(), site_, "nas");
    }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }
    std::string sql(std::string_view q) const { return db().query_text(Login::Owner, q); }
    void run(std::string_view q) const { db().run_sql(Login::Owner, q); }

    // A code for the device, open for `lifetime` (negative: expired).
    std::string code_for(DeviceId device, std::string lifetime = "15 minutes") const {
        // The row is inserted directly and holds just the digest of the code; the text goes back
        // to the test, which presents it as an agent would. A lifetime of "-1 second" puts
        // expires_at one second before now().
        std::array<std::uint8_t, 16> bytes{};
        RAND_bytes(bytes.data(), bytes.size());
        auto code = wire::EnrolmentCode::from_random(bytes);
        run("insert into metrics.enrolments (code_sha256, device_id, expires_at) values "
            "(decode('" +
            hex(code.digest()) + "', 'hex'), '" + device.to_string() + "', now() + interval '" +
            lifetime + "')");
        return std::string(code.text());
    }

    Answer post(const Listener& l, std::string_view path, const std::string& body,
                const std::string& headers = "") const {
        // The file has to last until curl has returned, which it does as a local of this call.
        BodyFile file(body);
        return curl("-X POST -H 'Content-Type: application/json' " + headers + " " + file.arg() +
                    " " + l.url(path));
    }

    Answer enrol(const Listener& l, const std::string& code) const {
        return post(l, "/agent/v1/enrol", R"({"code":")" + code + R"("})");
    }

    static std::string bearer(const std::string& token) {
        return "-H 'Authorization: Bearer " + token + "'";
    }

    // A batch of two points on the 10-second grid ending when the test
    // began, or `back` before it: three values. The clock is read once per
    // test, so that a test's batches never straddle a mark of the grid and
    // land on each other's points.
    std::string batch(DeviceId device, double cpu = 40, std::string extra = "",
                      std::chrono::seconds back = {}) const {
        // Began at 12:00:37, the remainder is 7 seconds, so the points fall at 12:00:20 and
        // 12:00:30. With back = 20 seconds they fall at 12:00:00 and 12:00:10, clear of the first
        // pair.
        const auto last = began_ - began_.time_since_epoch() % std::chrono::seconds(10) - back;
        const std::string a = wire::times::serialize(last - std::chrono::seconds(10));
        const std::string b = wire::times::serialize(last);
        // Each mean array runs parallel to series: cpu first, disk second. With cpu = 40 the older
        // point has 40 and 70, the newer 50 and null, and the null stores nothing, which leaves
        // three values. The newer point also has a max of 90, so that a test can tell mean from
        // max.
        return R"({"device":")" + device.to_string() +
               R"(","series":[{"kind":"cpu_percent"},{"kind":"disk_percent","label":"/"}],)"
               R"("points":[{"at":")" +
               a + R"(","mean":[)" + std::to_string(cpu) + R"(,70]},{"at":")" + b +
               R"(","mean":[)" + std::to_string(cpu + 10) + R"(,null],"max":[90,null]}])" + extra +
               "}";
    }

    std::string token_from(const Answer& a) const {
        // An answer without a token, such as a refusal, makes at() throw, which fails the test
        // here and not at some later push.
        auto v = boost::json::parse(a.body);
        return std::string(v.as_object().at("token").as_string());
    }

    // An enrolled device pushing from a loopback address of its own.
    struct Agent {
        DeviceId device;
        std::string token;
        // A curl option, not a bare address; push_async adds it to the headers.
        std::string from;
    };
    // Device i pushes from 127.0.0.(i + 2), so the first uses 127.0.0.2. Agents thus differ in
    // both device and address, the two things Turns counts, and do not get in each other's way.
    // Call this before locking tables, as it enrols each device.
    std::vector<Agent> agents_of(const Listener& listener, std::size_t n) const {
        std::vector<Agent> agents;
        for (std::size_t i = 0; i < n; ++i) {
            const DeviceId device = inv::add_device(db(), site_, "node" + std::to_string(i));
            agents.push_back({device, token_from(enrol(listener, code_for(device))),
                              "--interface 127.0.0." + std::to_string(i + 2)});
        }
        return agents;
    }
    std::future<Answer> push_async(const Listener& listener, const Agent& a,
                                   std::string body) const {
        // listener and a are held by reference, so both must outlive the future, and the vector
        // that a lies in must not grow meanwhile. The body is moved in and belongs to the task.
        return std::async(std::launch::async, [this, &listener, &a, body = std::move(body)] {
            return post(listener, "/agent/v1/push", body, bearer(a.token) + " " + a.from);
        });
    }

    // Every permit taken by a push of one of the first kPermits agents, one
    // admission after another while the test holds what they wait on, then
    // the last agent's push refused for want of one; the waiting pushes.
    std::vector<std::future<Answer>> fill_permits_and_refuse_one_more(
        const Listener& listener, const std::vector<Agent>& agents) const {
        std::vector<std::future<Answer>> held;
        for (std::size_t i = 0; i < kPermits; ++i) {
            held.push_back(push_async(listener, agents[i], batch(agents[i].device)));
            // Waiting for the count to reach i + 1 proves this push is at its lock before the next
            // one starts. EXPECT is used because ASSERT cannot leave a function that returns a
            // value.
            EXPECT_TRUE(eventually([&] { return waiting() == static_cast<int>(i) + 1; })) << i;
        }
        // The agent at index kPermits is one past those waiting, so the caller must pass at least
        // kPermits + 1 agents; at() throws if there are fewer.
        const Agent& last = agents.at(kPermits);
        const Answer refused = post(listener, "/agent/v1/push", batch(last.device),
                                    bearer(last.token) + " " + last.from);
        EXPECT_EQ(refused.status, 503) << refused.head;
        EXPECT_EQ(refused.body, R"({"error":"UNAVAILABLE"})");
        // The count has not moved: the refused push did not join the queue in the database, and
        // none of the waiting ones gave up.
        EXPECT_EQ(waiting(), static_cast<int>(kPermits));
        return held;
    }

    std::string count(std::string_view table, std::string_view where = "true") const {
        return sql("select count(*) from " + std::string(table) + " where " + std::string(where));
    }

    // Statements of the hub that wait for a lock the holder keeps (only a
    // superuser sees what another login's sessions wait for).
    int waiting() const {
        // The holder's sessions are left out by name. Sessions that wait for nothing have a null
        // wait_event_type and drop out of the comparison.
        return std::stoi(db().query_text(
            Login::Superuser,
            "select count(*) from pg_stat_activity where datname = current_database() and "
            "wait_event_type = 'Lock' and application_name <> '" +
                std::string(Holder::kName) + "'"));
    }

    // Declared in the fixture, so the database outlives the listeners and holders, which are
    // locals of the test bodies.
    test_support::MigratedDatabase migrated_;
    ids::SiteId site_;
    DeviceId device_;
};

TEST_F(AgentRoutes, EnrolsOnceThenPushesAndRenews) {
    Listener listener(db().runtime_url());
    const std::string code = code_for(device_);
    const Answer enrolled = enrol(listener, code);
    ASSERT_EQ(enrolled.status, 200) << enrolled.head << enrolled.body;
    EXPECT_NE(enrolled.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(enrolled.head.find("Cache-Control: no-store"), std::string::npos);
    const std::string token = token_from(enrolled);
    // The expected expiry is read back from the stored row, so the test compares the answer with
    // what was saved and needs no clock of its own.
    const std::string expires =
        sql("select to_char(expires_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') from "
            "metrics.agents");
    EXPECT_EQ(enrolled.body, R"({"device":")" + device_.to_string() +
                                 R"(","deviceName":"nas","token":")" + token +
                                 R"(","expiresAt":")" + expires + R"("})");
    auto parsed = wire::AgentToken::parse(token);
    ASSERT_TRUE(parsed);
    // The table keeps the token's digest, not its text, so the comparison goes through the digest.
    EXPECT_EQ(sql("select encode(token_sha256, 'hex') from metrics.agents"), hex(parsed->digest()));
    // A lower bound and not an exact span, because time has passed since the token was issued.
    EXPECT_EQ(sql("select (expires_at - now()) > interval '364 days' from metrics.agents"), "t");
    EXPECT_EQ(count("metrics.enrolments", "used_at is not null"), "1");
    EXPECT_EQ(sql("select metrics_source from devices.devices"), "agent");
    EXPECT_EQ(count("events.event_log",
                    "message = 'The agent on nas enrolled; its metrics now "
                    "come from the agent.' and device_name = 'nas'"),
              "1");

    const Answer again = enrol(listener, code);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, R"({"error":"ENROLMENT_REFUSED"})");

    // A push stores its values and publishes those of the newest instant.
    const std::string body = batch(device_);
    const Answer pushed = post(listener, "/agent/v1/push", body, bearer(token));
    ASSERT_EQ(pushed.status, 204) << pushed.head << pushed.body;
    EXPECT_TRUE(pushed.body.empty());
    EXPECT_EQ(count("metrics.samples"), "3");
    // Asks just that a row for the cpu series exists. The two points lie ten seconds apart and may
    // fall in one minute or in two, as with 11:59:50 and 12:00:00, so a fixed count would depend
    // on when the test runs.
    EXPECT_EQ(sql("select max || ' ' || count from metrics.minute m join metrics.series s on "
                  "s.id = m.series_id where s.kind = 'cpu_percent' order by bucket desc limit 1")
                  .empty(),
              false);
    auto item = listener.published();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->device_id, device_.to_string());
    // The newest instant has a null for the disk, which leaves the cpu alone, and its value is the
    // mean of 50, not the max of 90.
    ASSERT_EQ(item->samples.size(), 1u);
    EXPECT_EQ(item->samples[0].value, 50);
    EXPECT_EQ(item->readings.cpu_percent, std::optional<double>(50));
    EXPECT_EQ(sql("select last_batch_at is not null from metrics.agents"), "t");

    // The same batch again stores nothing and publishes nothing.
    EXPECT_EQ(post(listener, "/agent/v1/push", body, bearer(token)).status, 204);
    EXPECT_EQ(count("metrics.samples"), "3");
    EXPECT_FALSE(listener.published());

    // Renewal: both tokens work until the new one is first used.
    const Answer renewed = post(listener, "/agent/v1/renew", "{}", bearer(token));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const std::string fresh = token_from(renewed);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(boost::json::parse(renewed.body).as_object().size(), 2u);
    EXPECT_TRUE(renewed.body.starts_with(R"({"token":")" + fresh + R"(","expiresAt":")"));
    // The renewed token waits in a column of its own beside the current one, which is why both are
    // accepted for now.
    EXPECT_EQ(sql("select encode(next_token_sha256, 'hex') from metrics.agents"),
              hex(wire::AgentToken::parse(fresh)->digest()));
    // The order matters: the old token is tried before the fresh one is used, then the fresh one,
    // and that first use ends the old one.
    EXPECT_EQ(post(listener, "/agent/v1/push", batch(device_, 41), bearer(token)).status, 204);
    EXPECT_EQ(post(listener, "/agent/v1/push", batch(device_, 42), bearer(fresh)).status, 204);
    const Answer old = post(listener, "/agent/v1/push", batch(device_, 43), bearer(token));
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(old.body, R"({"error":"TOKEN_REFUSED"})");

    // Valid JSON and a valid token, so what is refused is an array where an object is expected.
    const Answer array = post(listener, "/agent/v1/renew", "[]", bearer(fresh));
    EXPECT_EQ(array.status, 400);
    EXPECT_EQ(array.body, R"({"error":"MALFORMED"})");
}

TEST_F(AgentRoutes, AnEnrolmentAgainEndsTheRenewalTokenIssuedBeforeIt) {
    Listener listener(db().runtime_url());
    const std::string first = token_from(enrol(listener, code_for(device_)));
    const Answer renewed = post(listener, "/agent/v1/renew", "{}", bearer(first));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const std::string next = token_from(renewed);
    // Makes sure a renewal is pending; without one the loop below would not show that enrolling
    // again ends it.
    ASSERT_EQ(sql("select next_token_sha256 is not null from metrics.agents"), "t");

    const Answer again = enrol(listener, code_for(device_));
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string current = token_from(again);
    // Both are tried because they are stored in different columns: the first as the current token,
    // its renewal as the next one.
    const std::pair<const char*, std::string> earlier[] = {{"the first token", first},
                                                           {"its renewal", next}};
    for (const auto& [what, token] : earlier) {
        const Answer refused = post(listener, "/agent/v1/push", batch(device_), bearer(token));
        EXPECT_EQ(refused.status, 401) << what;
        EXPECT_EQ(refused.body, R"({"error":"TOKEN_REFUSED"})") << what;
    }
    EXPECT_EQ(post(listener, "/agent/v1/push", batch(device_), bearer(current)).status, 204);
}

TEST_F(AgentRoutes, RefusesByFormSizeAndRules) {
    Listener listener(db().runtime_url());
    const std::string token = token_from(enrol(listener, code_for(device_)));
    const std::string other = DeviceId::make().to_string();
    std::string padded = batch(device_);
    // Spaces after the JSON value are allowed, so this body is valid at exactly 524288 bytes. With
    // the case of 524289 bytes, which gets 413, it fixes the push limit to the byte.
    padded += std::string(524288 - padded.size(), ' ');
    // An empty error stands for a success, whose body is not compared. The cases share one
    // listener and one token, so none of them may spend or replace that token.
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        std::string headers;
        int status;
        std::string error;
    } cases[] = {
        {"an enrolment of 4097 bytes", "/agent/v1/enrol", std::string(4097, ' '), "", 413,
         "TOO_LARGE"},
        {"a code as a number", "/agent/v1/enrol", R"({"code":5})", "", 401, "ENROLMENT_REFUSED"},
        {"an empty array", "/agent/v1/enrol", "[]", "", 401, "ENROLMENT_REFUSED"},
        {"a code without its prefix", "/agent/v1/enrol",
         R"({"code":")" + std::string(22, 'A') + R"("})", "", 401, "ENROLMENT_REFUSED"},
        {"no token", "/agent/v1/push", batch(device_), "", 401, "TOKEN_REFUSED"},
        {"two tokens", "/agent/v1/push", batch(device_), bearer(token) + " " + bearer(token), 401,
         "TOKEN_REFUSED"},
        {"a tab after the scheme", "/agent/v1/push", batch(device_),
         "-H $'Authorization: Bearer\\t" + token + "'", 401, "TOKEN_REFUSED"},
        {"524289 declared", "/agent/v1/push", std::string(524289, ' '), bearer(token), 413,
         "TOO_LARGE"},
        {"524288 bytes read", "/agent/v1/push", padded, bearer(token), 204, ""},
        {"not JSON", "/agent/v1/push", "{", bearer(token), 400, "MALFORMED"},
        {"another device", "/agent/v1/push", batch(DeviceId::parse(other).value()), bearer(token),
         403, "WRONG_DEVICE"},
        {"a point an hour and more ago", "/agent/v1/push",
         R"({"device":")" + device_.to_string() +
             R"(","series":[{"kind":"load_1"}],"points":[{"at":"2020-01-01T00:00:00Z","mean":[1]}]})",
         bearer(token), 422, "OUT_OF_RANGE"},
        {"a renewal without a body", "/agent/v1/renew", "", bearer(token), 400, "MALFORMED"},
    };
    for (const Case& c : cases) {
        const Answer a = post(listener, c.path, c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.head;
        if (!c.error.empty()) {
            EXPECT_EQ(a.body, R"({"error":")" + c.error + R"("})") << c.what;
        }
    }
}

TEST_F(AgentRoutes, RefusalsBecomeOneEventAMinutePerAddressOrDevice) {
    Listener listener(db().runtime_url());
    const std::string unknown = "pelko_agent_" + std::string(42, 'a') + "E";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(post(listener, "/agent/v1/push", batch(device_), bearer(unknown)).status, 401);
    }
    // Three refusals, one event. It has no device, because the token belongs to none and the
    // device named in the body is not taken as proof.
    EXPECT_EQ(count("events.event_log",
                    "message = 'Refused an agent push from 127.0.0.1: TOKEN_REFUSED.' and "
                    "severity = 'warning' and source = 'metrics' and device_id is null"),
              "1");
    // A device switched to SSH: its token is refused, the event names it.
    const std::string token = token_from(enrol(listener, code_for(device_)));
    // The switch comes after the enrolment, since enrolling sets the source to "agent" and would
    // undo it.
    run("update devices.devices set metrics_source = 'ssh'");
    EXPECT_EQ(post(listener, "/agent/v1/push", batch(device_), bearer(token)).status, 401);
    EXPECT_EQ(post(listener, "/agent/v1/renew", "{}", bearer(token)).status, 401);
    // The refused push and the refused renewal share this one event; the earlier event has no
    // device name and is not counted.
    EXPECT_EQ(count("events.event_log", "message like 'Refused an agent%' and device_name = 'nas'"),
              "1");
}

TEST_F(AgentRoutes, CodesThatExpiredOrNameNoAgentDevice) {
    Listener listener(db().runtime_url());
    const std::string expired = code_for(device_, "-1 second");
    EXPECT_EQ(enrol(listener, expired).status, 401);
    // An expired code is refused without being marked as used.
    EXPECT_EQ(count("metrics.enrolments", "used_at is null"), "1");

    // Here the code itself is valid and the device's name of 65 characters is the cause. The
    // refusal still spends the code, unlike the expired one above.
    const DeviceId long_name = inv::add_device(db(), site_, std::string(65, 'n'));
    const Answer refused = enrol(listener, code_for(long_name));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(count("metrics.enrolments",
                    "used_at is not null and device_id = '" + long_name.to_string() + "'"),
              "1");
    EXPECT_EQ(count("metrics.agents"), "0");
}

TEST_F(AgentRoutes, ABodyThatTricklesPastItsLimitIsUnavailable) {
    Listener listener(db().runtime_url(), {.body = std::chrono::milliseconds(500)});
    const std::string token = token_from(enrol(listener, code_for(device_)));
    // The 3000 spaces alone take about three seconds at 1K a second, well past the body limit of
    // half a second, while the content would be valid JSON.
    BodyFile file(batch(device_) + std::string(3000, ' '));
    const Answer a = curl("-X POST --limit-rate 1K " + bearer(token) + " " + file.arg() + " " +
                          listener.url("/agent/v1/push"));
    EXPECT_EQ(a.status, 503) << a.head;
    EXPECT_EQ(a.body, R"({"error":"UNAVAILABLE"})");
}

TEST_F(AgentRoutes, APushOfADeviceWhoseWriteWaitsOnItsRowIsUnavailableAtOnce) {
    Listener listener(db().runtime_url());
    const std::string token = token_from(enrol(listener, code_for(device_)));
    // The enrolment has to come first, because it writes metrics_source in the very row that is
    // locked here.
    Holder row(
        db(), "select 1 from devices.devices where id = '" + device_.to_string() + "' for update;");
    ASSERT_TRUE(row.held());
    auto first = std::async(std::launch::async, [&] {
        return post(listener, "/agent/v1/push", batch(device_), bearer(token));
    });
    // The second push may start only once the first is known to wait in the database; otherwise it
    // could be the one that gets the device's turn.
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));

    const Answer second = post(listener, "/agent/v1/push", batch(device_, 60), bearer(token));
    EXPECT_EQ(second.status, 503) << second.head;
    EXPECT_EQ(second.body, R"({"error":"UNAVAILABLE"})");
    // Still one: the second push was answered without waiting for the row itself.
    EXPECT_EQ(waiting(), 1);

    row.release();
    const Answer written = first.get();
    EXPECT_EQ(written.status, 204) << written.head << written.body;
    // Three values are those of the first push alone. The next check shows that being unavailable
    // is not recorded as a refusal.
    EXPECT_EQ(count("metrics.samples"), "3");
    EXPECT_EQ(count("events.event_log", "message like 'Refused an agent%'"), "0");
}

TEST_F(AgentRoutes, AnAdmissionPastThePermitsGetsNoDatabaseTurnWhileTheyWait) {
    Listener listener(db().runtime_url());
    const std::vector<Agent> agents = agents_of(listener, kPermits + 1);
    // Without a mode, lock table takes ACCESS EXCLUSIVE, which blocks reads too, so a push already
    // stops at the lookup of its token. The agents are enrolled beforehand because enrolling needs
    // this table.
    Holder table(db(), "lock table metrics.agents;");
    ASSERT_TRUE(table.held());
    // One at a time, so that each admission's lookup waits on a connection
    // of its own.
    std::vector<std::future<Answer>> held = fill_permits_and_refuse_one_more(listener, agents);

    table.release();
    // The pushes that waited carry on to a normal answer; the refused one is not among them.
    for (auto& f : held) {
        EXPECT_EQ(f.get().status, 204);
    }
    EXPECT_EQ(count("events.event_log", "message like 'Refused an agent%'"), "0");
}

// Writes hold their permits to the end: on a pool with room for more, one
// push more than the permits still finds none, and the writes that waited
// store their readings once each.
TEST_F(AgentRoutes, WritesHoldThePermitsSoOneMoreFindsNoneAndNoneIsLost) {
    // With more connections than permits, the refusal cannot come from an exhausted pool, so it
    // shows that the permits are what ran out.
    Listener listener(db().runtime_url(), {.connections = 2 * kPermits + 2});
    const std::vector<Agent> agents = agents_of(listener, kPermits + 1);
    // SHARE mode lets reads pass and blocks writes. The pushes therefore get through admission and
    // stop at their write to metrics.minute, later than in the test before.
    Holder table(db(), "lock table metrics.minute in share mode;");
    ASSERT_TRUE(table.held());
    std::vector<std::future<Answer>> held = fill_permits_and_refuse_one_more(listener, agents);

    table.release();
    for (auto& f : held) {
        EXPECT_EQ(f.get().status, 204);
    }
    // Three values for each push that waited and none for the refused one. The sum of the minute
    // counts must agree, or a value was folded twice or left out.
    EXPECT_EQ(count("metrics.samples"), std::to_string(3 * kPermits));
    EXPECT_EQ(sql("select sum(count) from metrics.minute"), std::to_string(3 * kPermits));
    EXPECT_EQ(listener.turns().devices_held(), 0U);
    EXPECT_EQ(listener.turns().addresses_held(), 0U);
}

// More devices than permits, each pushing batch after batch: every one is
// answered, every reading is stored and folded once, and nothing of the
// pushes stays held.
TEST_F(AgentRoutes, DevicesPushingAtOnceStoreEveryReadingOnceAndLeaveNothingHeld) {
    constexpr int kRounds = 3;
    Listener listener(db().runtime_url());
    const std::vector<Agent> agents = agents_of(listener, 2 * kPermits + 1);
    std::vector<std::future<std::vector<int>>> pushing;
    for (const Agent& a : agents) {
        // Each task sends its rounds one after another, since a second push of a device is refused
        // while its first is under way. The reference to a stays good because agents is not
        // changed and outlives the futures.
        pushing.push_back(std::async(std::launch::async, [&] {
            std::vector<int> statuses;
            for (int r = 0; r < kRounds; ++r) {
                // Each round steps back 20 seconds, the span of two grid points, so rounds 0, 1
                // and 2 cover six different instants and no reading lands on another.
                const std::string body = batch(a.device, 40, "", std::chrono::seconds(20 * r));
                statuses.push_back(
                    post(listener, "/agent/v1/push", body, bearer(a.token) + " " + a.from).status);
            }
            return statuses;
        }));
    }
    for (auto& p : pushing) {
        EXPECT_EQ(p.get(), std::vector<int>(kRounds, 204));
    }
    // Nine readings a device: three values in each of three rounds. The same number is then
    // expected as rows, as distinct pairs of series and instant, and as the summed counts; summing
    // over all buckets keeps this true across a change of minute or day.
    const std::string readings = std::to_string(3 * kRounds * agents.size());
    EXPECT_EQ(count("metrics.samples"), readings);
    EXPECT_EQ(sql("select count(distinct (series_id, at)) from metrics.samples"), readings);
    EXPECT_EQ(sql("select sum(count) from metrics.minute"), readings);
    EXPECT_EQ(sql("select sum(count) from metrics.day"), readings);
    EXPECT_EQ(listener.turns().devices_held(), 0U);
    EXPECT_EQ(listener.turns().addresses_held(), 0U);
}

TEST_F(AgentRoutes, AnEnrolmentCutByTheLimitLeavesItsCodeOpen) {
    const std::string code = code_for(device_);
    {
        // The enrolment has to write the row locked below, so it waits there until the limit of
        // one second cuts it off.
        Listener hurried(db().runtime_url(), {.request = std::chrono::seconds(1)});
        Holder row(db(), "select 1 from devices.devices where id = '" + device_.to_string() +
                             "' for update;");
        ASSERT_TRUE(row.held());
        const Answer cut = enrol(hurried, code);
        EXPECT_EQ(cut.status, 503) << cut.head;
        EXPECT_EQ(cut.body, R"({"error":"UNAVAILABLE"})");
        // The code is unused again although the enrolment was under way: nothing of the cut
        // attempt was kept.
        EXPECT_EQ(count("metrics.enrolments", "used_at is null"), "1");
    }
    // The block above has ended, so the lock and the hurried listener are gone, and the same code
    // now succeeds under the usual limits.
    Listener listener(db().runtime_url());
    const Answer enrolled = enrol(listener, code);
    EXPECT_EQ(enrolled.status, 200) << enrolled.head << enrolled.body;
    EXPECT_EQ(count("metrics.agents"), "1");
    EXPECT_EQ(
        sql("select metrics_source from devices.devices where id = '" + device_.to_string() + "'"),
        "agent");
}

}  // namespace
}  // namespace hub::fleet::metrics::ingest
