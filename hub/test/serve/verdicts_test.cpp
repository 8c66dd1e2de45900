// The serving hub's kept verdicts as a client sees them: the real program
// on a migrated database, kept-alive connections asking as fast as they are
// answered, and each way a credential ends, by the hub or by the operator
// commands of another process, refusing every request sent after it returned.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "support/served.hpp"
#include "support/socket_client.hpp"

namespace hub::serve {
namespace {

using test_support::connect_to;
using test_support::Login;
using test_support::message_of;
using test_support::MigratedDatabase;
using test_support::Running;
using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

// Bounds the wait for the hub's "hub started" log line in start(). stop_limit then bounds the wait
// for its exit, both after SIGTERM and when a start failed and its error output is wanted.
constexpr std::chrono::seconds start_limit{40};
constexpr std::chrono::seconds stop_limit{20};
// One deadline for a whole under_load run, the warming up, the end itself and the requests after
// it together. A run that spends it all warming up has no time left for three requests after the
// end, so expect_ended fails instead of the test hanging.
constexpr std::chrono::seconds load_limit{30};
// Connections that keep asking, spread over the hub's lanes.
constexpr int connections = 24;
// The name and password are pasted unescaped into GraphQL strings and into shell lines, so they
// must hold no quotes, backslashes or, for the name, spaces.
constexpr const char* username = "bench";
constexpr const char* first_password = "a first long enough password";

// The process id keeps apart test processes that share the temporary directory, and the counter
// the calls within one. The stream is a temporary destroyed at the end of its statement, so the
// content is flushed and the file closed before the path is handed out.
std::string temp_file(const std::string& name, const std::string& content) {
    static int counter = 0;
    const std::string path = ::testing::TempDir() + "pelko-verdicts-" + std::to_string(::getpid()) +
                             "-" + std::to_string(counter++) + name;
    std::ofstream(path) << content;
    return path;
}

struct Answer {
    int status = 0;  // 0: no answer (the connection ended)
    std::string body;
};

// One kept-alive HTTP/1.1 connection, blocking.
class Connection {
  public:
    explicit Connection(int port) : port_(port) {}
    ~Connection() { drop(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request and reads its answer, trying a second time on a fresh connection, since a
    // server may close a kept-alive connection between two requests. A request whose answer was
    // lost can thus be sent twice. When both tries fail the status is 0, which the tests' checks
    // do not count as admitted.
    Answer ask(const std::string& request) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) {
                fd_ = connect_to(port_);
                // Bytes left from the old connection would otherwise be parsed as the start of the
                // new one's first answer.
                buffered_.clear();
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end
            // the test process. A short send counts as a failure too.
            if (fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(request.size())) {
                Answer answer;
                if (read_answer(answer)) {
                    return answer;
                }
            }
            // After a failure the stream may stand in the middle of an answer, so it cannot carry
            // another request.
            drop();
        }
        return {};
    }

  private:
    void drop() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Marks the connection as gone, so that a later drop() or the destructor does not
            // close the same number again, which another thread may have been given by then.
            fd_ = -1;
        }
    }

    // Appends what one blocking read brings. False means the peer closed (0) or the read failed
    // (negative), and the answer being read cannot be completed.
    bool fill() {
        char chunk[16384];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Reads exactly one answer framed by Content-Length; a head without that header is a failure.
    // The status is set before the body has arrived, so the answer counts only when this returns
    // true.
    bool read_answer(Answer& answer) {
        std::size_t head_end;
        // Searches the whole buffer again after each read, so an end of head split over two reads
        // is still found.
        while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return false;
            }
        }
        std::string head = buffered_.substr(0, head_end);
        // Header names may come in any case; lowering the head lets one search find them.
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto length_at = head.find("\r\ncontent-length:");
        // Twelve characters are the least that hold a status: nine for "http/1.1 " and three
        // digits. The line break in the searched text keeps a longer header name that ends in the
        // same words from matching.
        if (head.size() < 12 || length_at == std::string::npos) {
            return false;
        }
        answer.status = std::stoi(head.substr(9, 3));
        // 17 is the length of the searched text: two for the line break, 14 for the name, one for
        // the colon. stoul skips the space after it and stops at the line's end, so " 42" gives
        // 42.
        const auto length = std::stoul(head.substr(length_at + 17));
        // With the head ending at 100 and a length of 42, the body starts at 104 and the buffer
        // must reach 146 bytes.
        while (buffered_.size() < head_end + 4 + length) {
            if (!fill()) {
                return false;
            }
        }
        answer.body = buffered_.substr(head_end + 4, length);
        buffered_.erase(0, head_end + 4 + length);
        return true;
    }

    int port_;
    int fd_ = -1;
    // Received bytes not yet used. Between two requests it starts where the next answer starts.
    std::string buffered_;
};

// Serializing through Boost.JSON escapes the quotes inside the query, and the length is taken from
// the serialized bytes. An empty bearer leaves the Authorization header out, as signing in needs.
// HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is sent.
std::string graphql_request(const std::string& query, const std::string& bearer) {
    const std::string body = boost::json::serialize(boost::json::object{{"query", query}});
    std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!bearer.empty()) {
        request += "Authorization: Bearer " + bearer + "\r\n";
    }
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string metrics_request(const std::string& bearer) {
    return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer +
           "\r\n\r\n";
}

// A string member of the answer's data, by path; empty when absent.
std::string data_at(const Answer& answer, std::initializer_list<const char*> path) {
    boost::system::error_code ec;
    auto v = boost::json::parse(answer.body, ec);
    if (ec || !v.is_object()) {
        return {};
    }
    const boost::json::value* at = v.as_object().if_contains("data");
    for (const char* name : path) {
        // Checked before each step, so a null or missing member on the way, as in an answer
        // holding only errors, gives an empty string. For {"data":{"me":{"username":"bench"}}} the
        // path me, username gives "bench".
        if (at == nullptr || !at->is_object()) {
            return {};
        }
        at = at->as_object().if_contains(name);
    }
    return at != nullptr && at->is_string() ? std::string(at->as_string()) : std::string();
}

// The status alone is not enough: GraphQL can report an error in an answer with status 200.
bool me_answered(const Answer& answer) {
    return answer.status == 200 && data_at(answer, {"me", "username"}) == username;
}

// What the connections asked, each request with the instant it was sent.
struct Asked {
    // Taken before the request is handed to the connection, so an instant later than the end
    // proves that the whole request was sent after it.
    Clock::time_point sent;
    bool admitted = false;
};

class KeptVerdicts : public ::testing::Test {
  protected:
    KeptVerdicts()
        : url_file_(temp_file("url", db_.runtime_url() + "\n")),
          // Base64 of 32 bytes of 0x2a.
          key_file_(temp_file("key", "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\n")) {}

    // Port 0 lets the system choose a free port, which start() reads back from the log. The
    // operator commands get the same variables, so they work on the same database and key file as
    // the hub.
    Words env() const {
        return {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url_file_,
                "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key_file_,
                "PATH=/usr/bin:/bin"};
    }

    // The operator command with the password piped in, run to its end.
    test_support::Finished operator_command(const std::string& line) const {
        Words e = env();
        e.push_back(std::string("HUB=") + test_support::hub_binary);
        return test_support::run_program("/bin/sh", {"-c", line}, e, std::chrono::seconds(40));
    }

    // Sets the operator, then starts the hub on the same database and learns its port.
    // count_statements comes before the hub starts because token_reads later sums calls from
    // pg_stat_statements. A failed ASSERT leaves only this method, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE.
    void start() {
        auto set = operator_command(std::string("printf '%s\\n' '") + first_password +
                                    "' | \"$HUB\" operator set " + username);
        ASSERT_EQ(set.status, 0) << set.err;
        db_.database().count_statements();
        hub_.emplace(test_support::hub_binary, Words{}, env());
        auto started = hub_->wait_for_line(
            [](const std::string& line) { return message_of(line) == "hub started"; }, start_limit);
        ASSERT_TRUE(started) << hub_->wait(stop_limit).err;
        auto v = boost::json::parse(*started);
        const std::string listen(v.at("fields").at("listen").as_string());
        port_ = std::stoi(listen.substr(listen.rfind(':') + 1));
    }

    // Empty when the login was refused, so callers check the token before using it.
    std::string sign_in() {
        Connection c(port_);
        auto answer =
            c.ask(graphql_request(std::string("mutation { login(input: {username: \"") + username +
                                      "\", password: \"" + first_password + "\"}) { token } }",
                                  ""));
        return data_at(answer, {"login", "token"});
    }

    // The token reads the hub's login ran since it started.
    long token_reads() const {
        // The statement is found by how its text begins, so this prefix must follow the hub's
        // query when that changes: without a match the sum is 0 and the comparison with the
        // requests says nothing. The dbid condition leaves out other databases of the same server,
        // and a superuser may see the statements of other roles.
        return std::stol(db_.database().query_text(
            Login::Superuser,
            "select coalesce(sum(calls), 0) from pg_stat_statements where query like "
            "'select t.id, t.operator_id, o.username%' and dbid = (select oid from pg_database "
            "where datname = current_database())"));
    }

    // An API key of the operator's, made through the session: its secret
    // and id.
    std::pair<std::string, std::string> make_key(const std::string& login, const char* scope) {
        const auto expires = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                                  std::chrono::hours(24 * 30));
        std::tm at{};
        ::gmtime_r(&expires, &at);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &at);
        Connection made(port_);
        auto created = made.ask(graphql_request(
            std::string("mutation { createApiKey(input: {name: \"script\", scope: ") + scope +
                ", madeFor: USER, expiresAt: \"" + date + "\"}) { secret key { id } } }",
            login));
        const std::string secret = data_at(created, {"createApiKey", "secret"});
        // An ASSERT cannot be used in a function that returns a value, so callers check the secret
        // again before going on.
        EXPECT_FALSE(secret.empty()) << created.body;
        return {secret, data_at(created, {"createApiKey", "key", "id"})};
    }

    // Every connection asks `request` as fast as it is answered while
    // `end` runs, from once each has been admitted a few times; afterwards
    // each asks a few times more. What each asked, and when `end` returned.
    struct Load {
        std::vector<std::vector<Asked>> asked;
        Clock::time_point ended;
        long requests_before = 0;
        long reads_before = 0;
    };
    // Runs `end` on the calling thread while the others keep asking, and joins them all before
    // returning, since they refer to locals of this call.
    Load under_load(const std::string& request, const std::function<bool(const Answer&)>& admitted,
                    const std::function<void()>& end) {
        Load load;
        // Sized before any thread starts: each thread then appends only to its own vector, so no
        // lock is needed.
        load.asked.resize(connections);
        // The greatest instant stands for "not ended yet", as no request can be sent later than
        // it.
        std::atomic<Clock::time_point> ended{Clock::time_point::max()};
        std::atomic<int> warm{0};
        std::atomic<long> asked_total{0};
        std::vector<std::thread> threads;
        const auto deadline = Clock::now() + load_limit;
        for (int i = 0; i < connections; ++i) {
            threads.emplace_back([&, i] {
                Connection c(port_);
                int admitted_count = 0;
                int after = 0;
                while (after < 3 && Clock::now() < deadline) {
                    const auto sent = Clock::now();
                    if (sent > ended.load()) {
                        ++after;
                    }
                    auto answer = c.ask(request);
                    const bool yes = admitted(answer);
                    load.asked[i].push_back({sent, yes});
                    ++asked_total;
                    // The count passes 5 once, so each connection adds one to `warm` at most, and
                    // `warm` reaching `connections` means all were admitted five times.
                    if (yes && ++admitted_count == 5) {
                        ++warm;
                    }
                }
            });
        }
        // Until every connection was admitted a few times and the verdicts
        // kept spare most reads (a loaded database may first answer more
        // slowly than a verdict lives).
        long reads = 0;
        long requests = 0;
        while (Clock::now() < deadline) {
            reads = token_reads();
            requests = asked_total.load();
            // With 240 requests, 100 reads are few enough (200 < 240) and 130 are not.
            if (warm.load() == connections && reads * 2 < requests) {
                break;
            }
        }
        load.reads_before = reads;
        load.requests_before = requests;
        end();
        // Taken only after `end` returned. Requests sent while it ran may be answered either way
        // and are not judged as refusals.
        ended = Clock::now();
        load.ended = ended.load();
        for (auto& t : threads) {
            t.join();
        }
        return load;
    }

    // Each connection was admitted before the end and refused every time
    // it asked after it; the verdicts kept spared most reads.
    static void expect_ended(const Load& load, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_NE(load.ended, Clock::time_point::max());
        long total = 0;
        for (std::size_t i = 0; i < load.asked.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& asked = load.asked[i];
            total += static_cast<long>(asked.size());
            EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const Asked& a) {
                return a.sent < load.ended && a.admitted;
            }));
            const auto after = std::count_if(asked.begin(), asked.end(),
                                             [&](const Asked& a) { return a.sent > load.ended; });
            // Not exactly three: a request sent between the taking of the end's instant and its
            // storing is counted here, though its thread did not count it.
            EXPECT_GE(after, 3);
            const auto admitted_after =
                std::count_if(asked.begin(), asked.end(),
                              [&](const Asked& a) { return a.sent > load.ended && a.admitted; });
            EXPECT_EQ(admitted_after, 0);
        }
        // Without this the refusals could come from a hub that reads the token for each request,
        // and would say nothing about kept verdicts.
        EXPECT_LT(load.reads_before * 2, load.requests_before)
            << load.reads_before << " token reads for " << load.requests_before << " requests";
    }

    // A GraphQL socket signing in with the token is refused.
    void expect_socket_refused(const std::string& token) const {
        auto seen =
            test_support::run_socket_client(static_cast<unsigned short>(port_), "token:" + token);
        // An answer without a code reads as 0 and fails the comparison.
        EXPECT_EQ(seen.contains("code") ? seen.at("code").to_number<int>() : 0, 4403)
            << boost::json::serialize(seen);
    }

    // Declared first because the constructor writes its URL into url_file_, and members are
    // initialized in this order. Destruction runs in reverse, so hub_ goes before the database.
    MigratedDatabase db_;
    std::string url_file_;
    std::string key_file_;
    std::optional<Running> hub_;
    int port_ = 0;
};

// The credential in use, and what ends it.
enum class Ending {
    SignOut,            // the session's own logout
    KeyRevoked,         // revokeApiKey of the key in use, through another session
    PasswordChanged,    // `pelko-hub operator set` of the same operator, another process
    OperatorReplaced,   // `pelko-hub operator set` of another name, another process
    SecondFactorReset,  // `pelko-hub operator totp --disable`, another process
};

struct EndingCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Ending ending;
    bool api_key;  // the credential in use is an API key, else a login token
};

// The parameter is added here and not in KeptVerdicts, so that the metrics test can use the
// fixture without one.
class EndsEverywhere : public KeptVerdicts, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndsEverywhere, RefusesEveryRequestSentAfterTheEndReturned) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string login = sign_in();
    ASSERT_FALSE(login.empty());
    // `login` is kept beside the credential: an API key is made and revoked through the session
    // while the key itself is under load.
    std::string credential = login;
    std::string key_id;
    if (c.api_key) {
        std::tie(credential, key_id) = make_key(login, "WRITE");
        ASSERT_FALSE(credential.empty());
    }
    // Each way of ending uses a connection or process of its own, apart from the connections under
    // load.
    const auto end = [&] {
        switch (c.ending) {
            case Ending::SignOut: {
                Connection own(port_);
                auto out = own.ask(graphql_request("mutation { logout }", credential));
                EXPECT_EQ(out.status, 200) << out.body;
                EXPECT_NE(out.body.find("\"logout\":true"), std::string::npos) << out.body;
                break;
            }
            case Ending::KeyRevoked: {
                Connection other(port_);
                auto out = other.ask(
                    graphql_request("mutation { revokeApiKey(id: \"" + key_id + "\") }", login));
                EXPECT_NE(out.body.find(key_id), std::string::npos) << out.body;
                break;
            }
            // These three run as a separate process, and operator_command waits for its exit, so
            // the end's instant lies after the command has finished.
            case Ending::PasswordChanged:
            case Ending::OperatorReplaced:
            case Ending::SecondFactorReset: {
                const std::string command =
                    c.ending == Ending::SecondFactorReset
                        ? std::string("\"$HUB\" operator totp ") + username + " --disable"
                        : std::string(
                              "printf '%s\\n' 'another long enough password' | "
                              "\"$HUB\" operator set ") +
                              (c.ending == Ending::OperatorReplaced ? "someone" : username);
                auto done = operator_command(command);
                EXPECT_EQ(done.status, 0) << done.err;
                break;
            }
        }
    };
    auto graphql = under_load(graphql_request("{ me { username } }", credential), me_answered, end);
    expect_ended(graphql, "GraphQL over HTTP");
    expect_socket_refused(credential);
    hub_->signal(SIGTERM);
    EXPECT_EQ(hub_->wait(stop_limit).status, 0);
}

// KeyRevoked needs an API key, since key_id stays empty without one; SignOut sends its logout with
// the credential in use, so it goes with a login token.
const EndingCase ending_cases[] = {
    {"SignOut", Ending::SignOut, false},
    {"KeyRevoked", Ending::KeyRevoked, true},
    {"PasswordChangedFromTheCommandLine", Ending::PasswordChanged, false},
    {"OperatorReplacedFromTheCommandLine", Ending::OperatorReplaced, true},
    {"SecondFactorResetFromTheCommandLine", Ending::SecondFactorReset, false},
};

INSTANTIATE_TEST_SUITE_P(Credentials, EndsEverywhere, ::testing::ValuesIn(ending_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The metrics page's bearer gate takes the verdicts kept as GraphQL does: a
// revoked key is refused there too at its next request.
TEST_F(KeptVerdicts, TheMetricsGateRefusesARevokedKeyAtItsNextRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string login = sign_in();
    ASSERT_FALSE(login.empty());
    const auto [key, id] = make_key(login, "READ");
    ASSERT_FALSE(key.empty());
    // The metrics page is not a GraphQL answer, so status 200 alone counts as admitted here.
    auto load = under_load(
        metrics_request(key), [](const Answer& a) { return a.status == 200; },
        [&] {
            Connection other(port_);
            auto out =
                other.ask(graphql_request("mutation { revokeApiKey(id: \"" + id + "\") }", login));
            EXPECT_NE(out.body.find(id), std::string::npos) << out.body;
        });
    expect_ended(load, "/metrics");
    hub_->signal(SIGTERM);
    EXPECT_EQ(hub_->wait(stop_limit).status, 0);
}

}  // namespace
}  // namespace hub::serve
