// Files sessions end to end: a browser (the ws package) on "/files" beside a
// live SSH session, an OpenSSH test host as the device (its SFTP server as
// a non-root user), the hub's schema for openFiles, updateDevice and
// endSession, and the audit rows and files left on the device.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fleet/access/client_addr.hpp"
#include "fleet/access/listen/harness.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/sessions/files/route.hpp"
#include "fleet/trust/store.hpp"
#include "fleet/trust/tools.hpp"
#include "routes.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/inventory.hpp"
#include "support/loopback.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/node.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::sessions::files {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using pelko::testing::Login;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;

// The time stored with the accepted host key; a fixed value, as no test here depends on when the
// key was accepted.
const trust::StoredTime kSeen{std::chrono::seconds(1'700'000'000)};

// Takes the second space-separated field of a public key line. For "t AAAA c" the field starts at
// 2 and the next space is at 6, which gives "AAAA". Without a third field the search gives npos,
// and substr then runs to the end of the line.
trust::public_key::PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *trust::public_key::PublicKey::from_base64(
        line.substr(first, line.find(' ', first) - first));
}

// This and the next three helpers each build one step of the script that the browser program plays
// in order. This one sends a text message exactly as given, so a test can also send something that
// is no request.
json::object text(std::string_view wire) {
    return json::object{{"text", wire}};
}
// One binary frame of n bytes. Its content starts again at "a" in each frame, so frames of 4 and 6
// bytes leave "abcdabcdef" in the uploaded file.
json::object bytes(int n) {
    return json::object{{"bytes", n}};
}
// Waits until a message of this type has come. A type that does not come, such as "never", keeps
// the browser connected until the hub closes.
json::object until(std::string_view type) {
    return json::object{{"until", type}};
}
// Runs a command between two steps, so a test can change the device's files or leave a marker at a
// known point of the session.
json::object shell(std::string line) {
    return json::object{{"shell", std::move(line)}};
}

// A test first calls make_device() and make(), then inside the hub trust_device() and
// start_terminal(), and only then plays steps. Before the hub stops it usually awaits
// relays_gone(), so that the audit rows and the files on the device are final when they are
// checked afterwards.
class FilesSessions : public test_support::SignedInApi {
  protected:
    // Only the site is added here. The device needs the address of the SSH test host, which
    // make_device() starts with options that differ between tests.
    void SetUp() override {
        SignedInApi::SetUp();
        lab_ = inv::add_site(db(), "lab", "198.51.100.0/24");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(const std::string& query) { return db().query_text(Login::Owner, query); }

    // The device on the test host: alice's password stored, the host key
    // accepted.
    void make_device(SshdOptions options = SshdOptions{
                         .users = {{.name = "alice", .password = "correct horse"}}}) {
        sshd_ = std::make_unique<SshdHost>(std::move(options));
        // Files are prepared and checked through this path directly, as the test host runs on the
        // same machine; "/.." from it is a place outside alice's home.
        home_ = sshd_->path("home-alice");
        inv::DeviceSeed seed;
        seed.host = sshd_->address();
        seed.ssh_username = "alice";
        device_ = inv::add_device(db(), lab_, "nas", seed);
    }

    // The same device with the scripted SFTP stand-in in place of OpenSSH's
    // sftp-server.
    static SshdOptions answered_by_standin() {
        // The account is the same as in the default options, so trust_device() and its stored
        // password work unchanged. Only the program behind the sftp subsystem differs.
        return SshdOptions{
            .users = {{.name = "alice", .password = "correct horse"}},
            .config = {std::string("Subsystem sftp /usr/bin/python3 ") + PELKO_SOURCE_DIR +
                       "/hub/test/fleet/sessions/files/sftp_standin.py"},
            .sftp = false};
    }

    // Runs a shell line as root in alice's home, then gives it all to her.
    void make(const std::string& line) {
        // The files are made by root, so without the change of owner alice could not write to them
        // or remove them over SFTP. It covers the whole home on each call, earlier files included.
        trust::test::shell("cd " + home_ + " && " + line);
        trust::test::shell("chown -R 20001:20001 " + home_);
    }

    // Inside the hub, once.
    asio::awaitable<void> trust_device() {
        // Tests with a table of cases enter the hub once for each case but keep one device and
        // database, so the key and the credential are stored on the first call only.
        if (trusted_) {
            co_return;
        }
        trusted_ = true;
        auto tx = co_await hub_.pool().begin();
        EXPECT_TRUE(tx.has_value());
        // Stores the key that accepted_key_ names. A test that sets another key type before this
        // call gets a device whose presented key does not match the accepted one.
        trust::HostKey accepted{key_in(sshd_->host_key_line(accepted_key_)), kSeen};
        const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
        auto put = co_await trust::put_host_key(*tx, std::move(accepted), device_, who, kSeen);
        EXPECT_TRUE(put.has_value());
        // The transaction is committed before the credential is stored over a separate connection
        // from the pool.
        EXPECT_TRUE((co_await tx->commit()).has_value());
        auto conn = co_await hub_.pool().acquire();
        EXPECT_TRUE(conn.has_value());
        // The credential is bound to a device and a host. Setting credential_host_ makes the bound
        // host differ from the device's address, which stands for an address changed after the
        // password was entered.
        credentials::DeviceBinding binding(device_, credential_host_.value_or(sshd_->address()));
        credentials::ssh::SshSecret secret(
            credentials::ssh::Password{credentials::secret::Secret("correct horse")});
        auto stored =
            co_await credentials::store_ssh(*conn, *hub_.vault(), binding, std::move(secret));
        EXPECT_TRUE(stored.has_value());
    }

    // A live SSH session of the signed-in operator from loopback, its
    // tunnel running as the terminal route leaves it.
    SessionId start_terminal() {
        // The row and the registry entry must carry the same id, device and address, because
        // openFiles accepts only a live session asked for from the address that started it.
        const SessionId id = SessionId::make();
        hub_.database().run_sql(
            Login::Owner,
            "insert into sessions.sessions (id, device_id, device_name, protocol, operator_id, "
            "operator_name, client_addr, started_at) values ('" +
                id.to_string() + "', '" + device_.to_string() + "', 'nas', 'ssh', '" +
                std::string(test_support::test_operator_id) + "', 'alice', '127.0.0.1', now())");
        live::PendingTicket pending;
        pending.session = id;
        pending.device = device_;
        pending.client_addr = boost::asio::ip::make_address("127.0.0.1");
        pending.expires_at = hub_.clock().now() + 30s;
        auto token = sessions::tickets::random_token();
        EXPECT_TRUE(hub_.live().issue(token->hash(), pending));
        // Redeeming the ticket on the terminal's path is what turns the pending session into a
        // running one; until then openFiles would refuse it.
        auto redeemed = hub_.live().redeem(token->text(), "/terminal", &tunnel_path,
                                           pending.client_addr, hub_.clock().now());
        EXPECT_TRUE(redeemed.has_value());
        if (redeemed) {
            // Kept in the fixture so that the session stays live after this function returns.
            // Resetting terminal_ lets the session go, and its files tickets then open nothing.
            terminal_.emplace(std::move(*redeemed));
        }
        return id;
    }

    // Goes through the API like a real client, so the ticket is bound to the signed-in operator
    // and the loopback address. An answer without data fails the expectation and gives an empty
    // token.
    asio::awaitable<std::string> files_ticket(SessionId session) {
        json::object vars{{"s", session.to_string()}};
        auto answer = co_await hub_.post("mutation($s: ID!) { openFiles(sessionId: $s) { token } }",
                                         vars, test_support::Headers(bearer_));
        const auto* token = answer.json.as_object().if_contains("data");
        EXPECT_TRUE(token != nullptr) << answer.body;
        co_return token == nullptr ? ""
                                   : std::string(token->at("openFiles").at("token").as_string());
    }

    // Combines the hub's own dependencies with the limits in limits_. They are copied when this is
    // called, so a test must change limits_ before it connects. Without a clock of its own the
    // route uses the hub's.
    std::shared_ptr<const route::Files> settings(clock::SharedClock clock = nullptr) {
        const auto& d = hub_.dependencies();
        route::Files files{d.vault,        *d.policy, *d.live, limits_.opening_limit,
                           limits_.limits, *d.pool,   *d.bus,  clock ? clock : d.clock};
        return std::make_shared<const route::Files>(std::move(files));
    }

    // The route table a browser reaches: the hub's GraphQL routes and
    // "/files".
    http::Router table(clock::SharedClock clock = nullptr) {
        // Both routes work on the same pool and live registry, so a ticket issued through GraphQL
        // is known to "/files". connect() builds a fresh table for each browser, which is how
        // changed limits take effect.
        routes::GraphqlRoute graphql;
        graphql.origin = access::origin::PublicOrigin{hub_.config.public_origin};
        graphql.pool = hub_.pool();
        // The closure owns a share of the clock, so the clock stays valid for as long as the route
        // exists.
        graphql.now = [clock = hub_.shared_clock()] { return clock->now(); };
        graphql.schema = schema::build_schema(hub_.dependencies(), schema::BuildOptions());
        http::Router router = routes::routes(std::move(graphql));
        router.merge(route::files_router(settings(std::move(clock))));
        return router;
    }

    // Plays the steps with a new files ticket of the session; what the
    // browser saw.
    asio::awaitable<json::object> play(SessionId session, json::array steps) {
        // A ticket is good for one presentation, so each play fetches its own; several plays may
        // follow each other on one terminal session.
        const std::string token = co_await files_ticket(session);
        json::object input{{"token", token}, {"steps", std::move(steps)}};
        co_return co_await connect(std::move(input));
    }

    // Runs the browser with `input` (its port and bearer added).
    asio::awaitable<json::object> connect(json::object input) {
        auto ex = co_await asio::this_coro::executor;
        // The server is a local of this coroutine and must stay until the browser has finished,
        // hence the co_await in the return statement rather than handing back the unfinished call.
        test_support::Loopback loopback(ex, table(), send_buffer_);
        co_return co_await browse(std::move(input), loopback.port());
    }

    // The same against a hub serving on `port`.
    asio::awaitable<json::object> browse(json::object input, unsigned short port) {
        input["port"] = port;
        input["bearer"] = bearer_;
        std::string line = json::serialize(input);
        // The browser is a separate Node program that gets its whole input as one line of JSON.
        // The closure owns that line, as it runs apart from this coroutine.
        auto run = [line = std::move(line)] {
            return pelko::testing::run_node_file(
                std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/sessions/files/files_client.mjs",
                line);
        };
        // Waiting for the program must not hold the hub's thread, because the hub has to serve
        // that very browser in the meantime.
        auto call = runtime::blocking(std::move(run));
        auto out = co_await std::move(call);
        boost::system::error_code ec;
        // A run that failed gives an empty text, which is not JSON: the expectation reports it and
        // the caller gets an empty object. A caller that then reads a key with at() throws.
        auto value = json::parse(out.value_or(""), ec);
        EXPECT_FALSE(ec) << out.value_or("").substr(0, 2000);
        co_return ec || !value.is_object() ? json::object{} : value.get_object();
    }

    // Waits (5 s at most) for an audit row of a transfer of `path`: after a
    // close the client began, the relay records it after the client has gone.
    asio::awaitable<void> audited(std::string path) {
        // 100 rounds of 50 ms make the 5 s. Running out of them is no failure here; the caller's
        // comparison of the audit rows then shows that the row is missing.
        for (int i = 0; i < 100; ++i) {
            auto conn = co_await hub_.pool().acquire();
            if (conn) {
                auto rows = co_await conn->query(
                    "select 1 from events.audit_log where change->>'path' = $1", path);
                if (rows && !rows->empty()) {
                    co_return;
                }
            }
            co_await runtime::sleep_for(50ms);
        }
    }

    // Ends the terminal session as an operator's end does and waits (15 s at
    // most) until every files relay that followed it has let go of it: a
    // relay that has ended holds nothing more, neither its device side nor
    // the pool. A relay the browser's close ended is still leaving its
    // device when the browser is gone, so the hub must not stop before.
    asio::awaitable<bool> relays_gone(SessionId session) {
        // Without a terminal session there is nothing to wait for, so a second call in the same
        // hub, or one before start_terminal(), gives false.
        if (!terminal_) {
            co_return false;
        }
        // The operator and the address are read from the ticket that terminal_ holds, so this must
        // come before the reset below.
        const live::ActingOperator by{terminal_->ticket.op, hub_.clock().now(),
                                      terminal_->ticket.client_addr};
        live::EndBy found = hub_.live().end_by(session, by);
        // Lets go of the terminal's own hold before the wait, since nothing else in the test would
        // do it while this coroutine is suspended.
        terminal_.reset();
        // The pointer refers into found, which stays in this coroutine's frame until the wait
        // below is over. Any other result means that the session was not there to be ended.
        const auto* closing = std::get_if<live::Closing>(&found);
        if (closing == nullptr) {
            co_return false;
        }
        auto waiting = closing->finished();
        // Gives true when the relays finished in time and false when the 15 s ran out; the callers
        // check it with an expectation.
        auto done = co_await runtime::timeout(15s, std::move(waiting));
        co_return done.has_value();
    }

    // The transfers' audit rows in order: "action outcome bytes/size path reason".
    std::string audit() {
        // A cancelled upload reads "upload cancelled 4/10 partial -", where the dash stands for a
        // missing reason. The id breaks ties between rows with equal times. The query covers all
        // transfers in the table, so tests with several cases delete the rows between them.
        return sql(
            "select string_agg(concat_ws(' ', action, change->>'outcome', (change->>'bytes') || "
            "'/' || (change->>'size'), change->>'path', coalesce(change->>'reason', '-')), '; ' "
            "order by at, id) from events.audit_log where target_type = 'file'");
    }

    // The settings a test may shorten so that it need not wait out the real ones; settings() reads
    // them at each connection.
    struct Limits {
        std::chrono::steady_clock::duration opening_limit = 15s;
        relay::Limits limits;
    } limits_;
    ids::SiteId lab_;
    ids::DeviceId device_;
    // Owned by the fixture, so the device's files and the server's log can still be read after the
    // hub has stopped.
    std::unique_ptr<SshdHost> sshd_;
    std::string home_;
    std::optional<live::Redeemed> terminal_;
    bool trusted_ = false;
    // The key type that trust_device() stores as accepted. The default is the one the test host
    // presents, so connections succeed unless a test changes it.
    std::string accepted_key_ = "ecdsa";
    // The host the credential was entered for, when not the device's.
    std::optional<std::string> credential_host_;
    // The kernel's send buffer of the browser's connection, when fixed.
    int send_buffer_ = 0;
};

// Once `marker` exists (the browser made it), stops the registry as the
// hub's stop does.
asio::awaitable<void> stop_when(std::string marker, live::Live live) {
    // Polls every 50 ms, as the marker is made by another process. The path and the registry
    // handle are taken by value because the coroutine is spawned detached and must not refer to
    // its caller's variables.
    while (!std::filesystem::exists(marker)) {
        co_await runtime::sleep_for(50ms);
    }
    live.shut_down();
}

// Reduces what the browser received to a list that is easy to compare: a text message becomes its
// type and a binary frame its size, so a download of 70000 bytes reads "download", "32768",
// "32768", "4464", "done". Anything else is kept as its full JSON.
std::vector<std::string> types(const json::object& seen) {
    std::vector<std::string> out;
    for (const auto& m : seen.at("received").as_array()) {
        const auto& o = m.as_object();
        if (const auto* t = o.if_contains("type")) {
            out.push_back(std::string(t->as_string()));
        } else if (const auto* b = o.if_contains("binary")) {
            out.push_back(std::to_string(b->as_int64()));
        } else {
            out.push_back(json::serialize(o));
        }
    }
    return out;
}

// The index counts binary frames as well as texts. The result refers into seen, so seen must
// outlive it; an index past the end throws.
const json::object& message(const json::object& seen, std::size_t i) {
    return seen.at("received").as_array().at(i).as_object();
}

TEST_F(FilesSessions, ListsAndDownloadsInChunksOfAtMost32768Bytes) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    // The shown directory holds one entry of each kind: a folder, a file, a symbolic link and a
    // socket. The big one gets 10001 files, one more than a listing is expected to give.
    make(
        "mkdir -p shown/folder big && printf x > shown/file && ln -s file shown/link && "
        "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"shown/socket\")' && "
        "for i in $(seq 1 10001); do : > big/$i; done && head -c 70000 /dev/urandom > data && "
        ": > empty");
    std::string digest = trust::test::shell("sha256sum " + home_ + "/data | cut -c1-64");
    // The command's output ends in a newline, which the browser's digest does not have.
    digest.pop_back();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // One connection serves all the requests in turn, so the test also shows that a finished
        // listing or download leaves the session ready for the next.
        json::array seen_steps{text(R"({"type":"list","path":"."})"),
                               until("entries"),
                               text(R"({"type":"list","path":"shown"})"),
                               until("entries"),
                               text(R"({"type":"list","path":"big"})"),
                               until("entries"),
                               text(R"({"type":"download","path":"data"})"),
                               until("done"),
                               text(R"({"type":"download","path":"empty"})"),
                               until("done"),
                               json::object{{"close", true}}};
        auto seen = co_await play(session, std::move(seen_steps));
        // 70000 bytes are two chunks of 32768 and one of 4464. The empty file gives its "download"
        // message and "done" with no binary frame between them.
        EXPECT_EQ(types(seen),
                  (std::vector<std::string>{"entries", "entries", "entries", "download", "32768",
                                            "32768", "4464", "done", "download", "done"}))
            << json::serialize(seen).substr(0, 2000);
        // The checks below read messages by index up to 8, so a shorter list must stop the test
        // here.
        PELKO_CO_ASSERT(seen.at("received").as_array().size() == 10);
        // The relative path "." comes back as the absolute path of alice's home.
        EXPECT_EQ(message(seen, 0).at("path"), json::value(home_));
        std::vector<std::string> shown;
        for (const auto& e : message(seen, 1).at("entries").as_array()) {
            shown.push_back(std::string(e.at("name").as_string()) + " " +
                            std::string(e.at("kind").as_string()));
        }
        // The order of a directory listing is not fixed, so the names are sorted before the
        // comparison. The socket is left out, and the link is reported as a link, not as the file
        // it points to.
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, (std::vector<std::string>{"file file", "folder dir", "link link"}));
        // The directory holds 10001 files, so the listing stops at 10000 entries.
        EXPECT_EQ(message(seen, 2).at("entries").as_array().size(), 10000u);
        EXPECT_EQ(json::serialize(message(seen, 3)), R"({"type":"download","size":70000})");
        EXPECT_EQ(json::serialize(message(seen, 8)), R"({"type":"download","size":0})");
        // The browser's digest runs over all binary frames. The empty file added none, so it must
        // equal the digest of "data" alone.
        EXPECT_EQ(seen.at("sha256"), json::value(digest));
        EXPECT_EQ(seen.at("close"), 1000);
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    EXPECT_EQ(audit(), "download done 70000/70000 data -; download done 0/0 empty -");
}

TEST_F(FilesSessions, UploadsOnlyNewFilesAndCancelsByRemovingThePartOnTheDevice) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    make("printf kept > existing");
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // A single session plays all the outcomes of an upload: completed, empty, refused and
        // cancelled. That each following request is answered shows that no bytes of an earlier
        // upload are taken for the next one.
        json::array seen_steps{text(R"({"type":"upload","path":"new","size":10})"), bytes(4),
                               bytes(0),  // carries nothing
                               bytes(6), until("done"),
                               // Complete as soon as it is made.
                               text(R"({"type":"upload","path":"zero","size":0})"), until("done"),
                               // Refused while its bytes are already on their way: they
                               // are swallowed, and the next request is served.
                               text(R"({"type":"upload","path":"existing","size":100})"), bytes(60),
                               bytes(40), text(R"({"type":"list","path":"."})"), until("entries"),
                               text(R"({"type":"upload","path":"partial","size":10})"), bytes(4),
                               text(R"({"type":"cancel"})"), until("done"),
                               // Nothing to cancel: nothing happens.
                               text(R"({"type":"cancel"})"), text(R"({"type":"ping"})"),
                               json::object{{"close", true}}};
        auto seen = co_await play(session, std::move(seen_steps));
        // Five answers for four uploads and a listing: the frame without bytes, the second cancel
        // and the ping draw no message of their own.
        EXPECT_EQ(types(seen),
                  (std::vector<std::string>{"done", "done", "refused", "entries", "done"}))
            << json::serialize(seen);
        EXPECT_EQ(json::serialize(message(seen, 2)), R"({"type":"refused","reason":"EXISTS"})");

        // Switched off through the API, from the next request on.
        json::object vars{{"id", device_.to_string()},
                          {"input", json::object{{"transfer", json::object{{"upload", false}}}}}};
        auto updated = co_await hub_.post(
            "mutation($id: ID!, $input: UpdateDeviceInput!) { updateDevice(id: $id, input: "
            "$input) { id } }",
            vars, test_support::Headers(bearer_));
        EXPECT_FALSE(updated.json.as_object().contains("errors")) << updated.body;
        json::array off_steps{text(R"({"type":"upload","path":"later","size":0})"),
                              until("refused"), json::object{{"close", true}}};
        auto off = co_await play(session, std::move(off_steps));
        EXPECT_EQ(types(off), (std::vector<std::string>{"refused"})) << json::serialize(off);
        EXPECT_EQ(json::serialize(message(off, 0)), R"({"type":"refused","reason":"UPLOAD_OFF"})");
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    // The two frames of 4 and 6 bytes lie one after the other, and the empty frame between them
    // left no trace.
    EXPECT_EQ(trust::test::read_text(home_ + "/new"), "abcdabcdef");
    EXPECT_EQ(trust::test::read_text(home_ + "/existing"), "kept");
    EXPECT_EQ(trust::test::read_text(home_ + "/zero"), "");
    EXPECT_FALSE(std::filesystem::exists(home_ + "/partial"));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/later"));
    // The refused upload is recorded with 0 of 100 bytes although the client sent all 100, since
    // none of them was written. The cancelled one counts the 4 bytes that had arrived.
    EXPECT_EQ(audit(),
              "upload done 10/10 new -; upload done 0/0 zero -; "
              "upload refused 0/100 existing EXISTS; "
              "upload cancelled 4/10 partial -; upload refused 0/0 later UPLOAD_OFF");
}

TEST_F(FilesSessions, EndsWithTheCloseCodeOfItsCause) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    make("mkdir ro && printf x > data");
    // One row tells what the browser does and the three things that must follow: the close code,
    // the audit row and what is left on the device.
    struct Case {
        const char* what;
        json::array steps;
        int close;                  // 0: whatever the client saw of a close it began
        const char* audit;          // the case's audit row, "-" for none
        const char* left;           // the file left on the device, if any
        bool unrecordable = false;  // the runtime login may not write audit rows
    };
    const std::string ro = home_ + "/ro";
    // The codes are the standard WebSocket ones: 1002 for a client that breaks the protocol, 1011
    // for a failure on the hub's or the device's side, 1000 for a normal end. In the first case 4
    // + 7 bytes exceed the declared 10, and the audit counts only the 4 of the frame that fitted.
    const std::vector<Case> cases = {
        {"a frame past the declared size",
         {text(R"({"type":"upload","path":"over","size":10})"), bytes(4), bytes(7)},
         1002,
         "upload cancelled 4/10 over -",
         nullptr},
        {"a text that is no request",
         {text(R"({"type":"delete","path":"x"})")},
         1002,
         "-",
         nullptr},
        {"a listing while an upload runs",
         {text(R"({"type":"upload","path":"second","size":10})"),
          text(R"({"type":"list","path":"."})")},
         1002,
         "upload cancelled 0/10 second -",
         nullptr},
        // The removal of the cancelled upload fails: the session fails, and
        // the part the hub could not remove is recorded as failed.
        {"a cancel whose removal the device refuses",
         {text(R"({"type":"upload","path":"ro/part","size":10})"), bytes(4),
          shell("until [ -e " + ro + "/part ]; do sleep 0.05; done; chmod 555 " + ro),
          text(R"({"type":"cancel"})")},
         1011,
         "upload failed 4/10 ro/part -",
         "ro/part"},
        {"the client leaving during an upload",
         {text(R"({"type":"upload","path":"gone","size":10})"), bytes(4),
          json::object{{"close", true}}},
         0,
         "upload cancelled 4/10 gone -",
         nullptr},
        // A transfer that cannot be recorded ends the session before its
        // done is sent.
        {"an audit row that cannot be written",
         {text(R"({"type":"download","path":"data"})"), until("done")},
         1011,
         "-",
         nullptr,
         true},
        {"the end of the terminal session",
         {text(R"({"type":"list","path":"."})"), until("entries"),
          json::object{{"graphql", "mutation($id: ID!) { endSession(id: $id) { id } }"},
                       {"variables", json::object{{"id", "SESSION"}}}}},
         1000,
         "-",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // audit() reads all transfer rows, so those of the previous case must go first.
        db().run_sql(Login::Superuser, "delete from events.audit_log");
        // Runs for every case, so the case after the one that revokes the right gets it back.
        db().run_sql(Login::Superuser, std::string(c.unrecordable ? "revoke" : "grant") +
                                           " insert on events.audit_log " +
                                           (c.unrecordable ? "from" : "to") + " pelko_runtime");
        // Undoes the chmod 555 of the failed removal, so that the directory has its usual mode for
        // each case.
        trust::test::shell("chmod 755 " + ro);
        with_hub([&]() -> asio::awaitable<void> {
            co_await trust_device();
            const SessionId session = start_terminal();
            json::array steps = c.steps;
            // The table is built before any session exists, so the step that ends the session
            // carries a placeholder id. It is replaced in this case's own copy of the steps, and
            // the table stays unchanged.
            for (auto& step : steps) {
                if (auto* vars = step.as_object().if_contains("variables")) {
                    (*vars).as_object()["id"] = session.to_string();
                }
            }
            auto seen = co_await play(session, std::move(steps));
            // When the client began the close, the code it saw says nothing about the hub. The
            // test waits for the audit row instead, which is written after the client has gone.
            if (c.close != 0) {
                EXPECT_EQ(seen.at("close"), c.close) << json::serialize(seen);
            } else {
                co_await audited("gone");
            }
            const bool gone = co_await relays_gone(session);
            EXPECT_TRUE(gone);
        });
        const std::string rows = audit();
        EXPECT_EQ(rows.empty() ? "-" : rows, c.audit);
        // The directory was made read-only after the part was created, so alice could not delete
        // it and it must still be there.
        if (c.left != nullptr) {
            EXPECT_TRUE(std::filesystem::exists(home_ + "/" + c.left));
        }
        // Both names belong to cancelled uploads, whose parts the hub removes. They are checked
        // after every case, also those that never made them.
        EXPECT_FALSE(std::filesystem::exists(home_ + "/gone"));
        EXPECT_FALSE(std::filesystem::exists(home_ + "/over"));
    }
}

TEST_F(FilesSessions, RefusesTheUpgradeUnlessTheTicketAndTheRequestHold) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // What each presentation got: its HTTP status, or 101.
        auto status = [&](json::object input) -> asio::awaitable<int> {
            // A refused upgrade leaves the HTTP status in the browser's result. Without one the
            // connection was opened, which is counted as 101.
            auto seen = co_await connect(std::move(input));
            const auto* refused = seen.if_contains("status");
            co_return refused != nullptr && refused->is_int64() ? int(refused->as_int64()) : 101;
        };
        const std::string used = co_await files_ticket(session);
        const std::string other = co_await files_ticket(session);
        // A ticket of another client address is spent by its first
        // presentation, wherever it came from.
        auto foreign = sessions::tickets::random_token();
        // Put into the store directly, because openFiles would bind the ticket to the loopback
        // address that the browser also uses.
        tickets::FilesTicket elsewhere{events::Operator{}, session, device_,
                                       hub_.clock().now() + 30s,
                                       boost::asio::ip::make_address("127.0.0.2")};
        EXPECT_TRUE(hub_.live().files_tickets<tickets::Tickets>()->issue(
            foreign->hash(), std::move(elsewhere), hub_.clock().now()));
        const std::string ours(foreign->text());
        struct Case {
            const char* what;
            json::object input;
            int status;
        };
        const json::array leave{json::object{{"close", true}}};
        // The order matters, since the cases share their tickets. The wrongly named pairs do not
        // spend the second ticket: the subprotocol case after them still gets 400 and not 403.
        // That 400 does spend it, so the next case gets 403.
        const std::vector<Case> cases = {
            {"a ticket", {{"token", used}, {"steps", leave}}, 101},
            {"the same ticket again", {{"token", used}}, 403},
            {"no token pair", {{"query", "a=1"}}, 403},
            {"a pair named Token", {{"query", "Token=" + other}}, 403},
            {"a pair named xtoken", {{"query", "xtoken=" + other}}, 403},
            {"only another subprotocol",
             {{"token", other}, {"protocols", {"pelko-terminal"}}},
             400},
            {"the ticket the 400 spent", {{"token", other}}, 403},
            {"another client's ticket", {{"token", ours}}, 403},
        };
        for (const auto& c : cases) {
            json::object input = c.input;
            const int got = co_await status(std::move(input));
            EXPECT_EQ(got, c.status) << c.what;
        }
        // Once the terminal session has ended, its files tickets open nothing.
        const std::string late = co_await files_ticket(session);
        // The ticket was issued while the session was live and has not expired, so the refusal
        // comes from the ended session alone.
        terminal_.reset();
        json::object input{{"token", late}};
        const int got = co_await status(std::move(input));
        EXPECT_EQ(got, 403) << "after the terminal session";
    });
}

TEST_F(FilesSessions, AnswersUnavailableForADeviceWhoseHostKeyChanged) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    // The stored key is a genuine key of the same host but not the one it presents, which looks to
    // the hub like a changed host key.
    accepted_key_ = "ed25519";  // the device presents its ECDSA key first
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        const std::string token = co_await files_ticket(session);
        json::object input{{"token", token}};
        auto seen = co_await connect(std::move(input));
        // The device is tried before the upgrade is answered, so the browser sees a plain HTTP
        // status and not a close code.
        EXPECT_EQ(seen.at("status"), 503) << json::serialize(seen);
    });
    EXPECT_EQ(sql("select concat_ws(' | ', severity, source, device_name, message) from "
                  "events.event_log where source = 'session'"),
              "error | session | nas | The device presented an SSH host key that is not the "
              "accepted one, so the hub opened no files tunnel and sent no credential. Test the "
              "connection and check the new key before accepting it.");
    // The server's log has no authentication request, so the password did not reach a host whose
    // key was not accepted.
    EXPECT_EQ(sshd_->log().find("userauth-request"), std::string::npos);
}

TEST_F(FilesSessions, AnswersUnavailableForACredentialEnteredForAnotherHost) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    // The host key is the right one here; only the host that the credential was entered for
    // differs from the device's address.
    credential_host_ = "198.51.100.250";
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        const std::string token = co_await files_ticket(session);
        json::object input{{"token", token}};
        auto seen = co_await connect(std::move(input));
        EXPECT_EQ(seen.at("status"), 503) << json::serialize(seen);
    });
    // This is a warning, while the changed host key above is an error. The message tells the
    // operator to enter the credential again.
    EXPECT_EQ(sql("select concat_ws(' | ', severity, source, device_name, message) from "
                  "events.event_log where source = 'session'"),
              "warning | session | nas | The device's address changed after its SSH credential "
              "was entered, so the hub sent no credential. Enter the credential again in the "
              "device's SSH settings.");
    // As with the changed key, no authentication was attempted, so the password stayed in the hub.
    EXPECT_EQ(sshd_->log().find("userauth-request"), std::string::npos);
}

TEST_F(FilesSessions, PingsAQuietClientAndEndsTheSessionOfASilentOne) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    // With a ping every 200 ms and a limit of 1 s, several pings go out before the hub gives up on
    // the client.
    limits_.limits.ping_period = 200ms;
    limits_.limits.client_idle = 1s;
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // Without steps the browser only listens. It sends no message, so what it receives from
        // the hub does not count as a sign of life.
        json::array none;
        auto seen = co_await play(session, std::move(none));
        EXPECT_EQ(seen.at("close"), 4002) << json::serialize(seen);
        const auto got = types(seen);
        EXPECT_FALSE(got.empty());
        // The number of pings depends on timing, so the test asks for at least one and for nothing
        // but pings. std::ssize gives a signed size to match the signed result of std::count.
        EXPECT_EQ(std::count(got.begin(), got.end(), "ping"), std::ssize(got));
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
}

TEST_F(FilesSessions, TellsRefusalsAndEndsOnABrokenOrSilentDevice) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device(answered_by_standin());
    // Shortened so that the silent cases end within about a second. The probe period is below the
    // answer limit, so a quiet device is probed soon after its last answer.
    limits_.limits.device_answer = 1s;
    limits_.limits.keep_alive = 300ms;
    struct Case {
        const char* what;
        json::array steps;
        std::vector<std::string> types;
        int close;
        const char* audit;
    };
    const std::vector<Case> cases = {
        {"status 8: DENIED, and the session goes on",
         {text(R"({"type":"list","path":"/odd"})"), until("refused"),
          text(R"({"type":"list","path":"/after"})"), until("entries"),
          json::object{{"close", true}}},
         {"refused", "entries"},
         1000,
         "-"},
        {"status 7: the session fails", {text(R"({"type":"list","path":"/lost"})")}, {}, 1011, "-"},
        {"no answer in time", {text(R"({"type":"list","path":"/silent"})")}, {}, 1011, "-"},
        {"a keep-alive probe without an answer",
         {text(R"({"type":"list","path":"/hush"})"), until("entries")},
         {"entries"},
         1011,
         "-"},
        {"a file that ends before its size",
         {text(R"({"type":"download","path":"/shrink"})")},
         {"download"},
         1011,
         "download failed 0/100 /shrink -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db().run_sql(Login::Superuser, "delete from events.audit_log");
        // Each case gets a hub run and a terminal session of its own, as most of them end with a
        // session that can serve nothing more.
        with_hub([&]() -> asio::awaitable<void> {
            co_await trust_device();
            const SessionId session = start_terminal();
            json::array steps = c.steps;
            auto seen = co_await play(session, std::move(steps));
            EXPECT_EQ(types(seen), c.types) << json::serialize(seen);
            EXPECT_EQ(seen.at("close"), c.close);
            const bool gone = co_await relays_gone(session);
            EXPECT_TRUE(gone);
        });
        const std::string rows = audit();
        EXPECT_EQ(rows.empty() ? "-" : rows, c.audit);
    }
}

TEST_F(FilesSessions, CancelsADownloadWhoseReadIsInFlightAndEndsWithTheHubsStop) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    // Large enough that the download is still running when the cancel arrives.
    make("head -c 20000000 /dev/zero > big");
    // The marker lies outside alice's home, so it does not appear in the listing.
    const std::string marker = home_ + "/../stopping";
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // The listing after the cancelled download shows that the session goes on. The last step
        // waits for a type that does not come, so the close must come from the hub.
        json::array steps{text(R"({"type":"download","path":"big"})"),
                          until("download"),
                          text(R"({"type":"cancel"})"),
                          until("done"),
                          text(R"({"type":"list","path":"."})"),
                          until("entries"),
                          shell("touch " + marker),
                          until("never")};
        auto ex = co_await asio::this_coro::executor;
        // Runs beside the browser and stops the registry once the browser's shell step has made
        // the marker, which is after the listing has arrived.
        asio::co_spawn(ex, stop_when(marker, hub_.live()), asio::detached);
        auto seen = co_await play(session, std::move(steps));
        const auto got = types(seen);
        // The indexes below need at least the three messages named; the number of chunks before
        // "done" depends on timing.
        PELKO_CO_ASSERT(got.size() >= 3);
        EXPECT_EQ(got.front(), "download");
        EXPECT_EQ(got[got.size() - 2], "done") << json::serialize(seen).substr(0, 2000);
        EXPECT_EQ(got.back(), "entries");
        // 1001 is the WebSocket code for an endpoint that is going away, as opposed to the 1000 of
        // an ended terminal session.
        EXPECT_EQ(seen.at("close"), 1001);
    });
    // The exact byte count varies from run to run, so the query only compares it with the full
    // size; PostgreSQL writes a true result as "t".
    const std::string row = sql(
        "select concat_ws(' ', action, change->>'outcome', change->>'size', "
        "(change->>'bytes')::bigint < 20000000) from events.audit_log where target_type = 'file'");
    EXPECT_EQ(row, "download cancelled 20000000 t");
}

// The resident memory of the test process, the hub's included.
std::size_t resident_bytes() {
    // The second number in statm is the resident size in pages; the first, the total size, is read
    // only to get past it. With pages of 4096 bytes, 1000 pages give 4096000. If the file cannot
    // be read the result is 0.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(FilesSessions, MovesLargeFilesBothWaysWithManyRequestsInFlight) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    // 67108864 bytes are 64 MiB of random data, so a lost, doubled or misplaced block changes the
    // digest.
    make("head -c 67108864 /dev/urandom > big");
    std::string digest = trust::test::shell("sha256sum " + home_ + "/big | cut -c1-64");
    digest.pop_back();
    const std::string source = home_ + "/big";
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // The browser runs on the same machine and reads the upload's bytes from the source file
        // itself, in frames of 65536 bytes. The third transfer sends 8388608 bytes, or 128 frames,
        // and then cancels.
        json::array steps{text(R"({"type":"download","path":"big"})"), until("done"),
                          text(R"({"type":"upload","path":"copy","size":67108864})"),
                          json::object{{"file", source}, {"chunk", 65536}}, until("done"),
                          // Cancelled with many writes in flight: the part goes.
                          text(R"({"type":"upload","path":"part","size":67108864})"),
                          json::object{{"file", source}, {"chunk", 65536}, {"limit", 8388608}},
                          text(R"({"type":"cancel"})"), until("done"),
                          json::object{{"close", true}}};
        auto seen = co_await play(session, std::move(steps));
        const auto got = types(seen);
        std::vector<std::string> expected{"download"};
        // 2048 chunks of 32768 bytes make 67108864, so the download ends on a full chunk and no
        // shorter one follows.
        expected.insert(expected.end(), 2048, "32768");
        expected.insert(expected.end(), {"done", "done", "done"});
        EXPECT_EQ(got, expected) << json::serialize(seen).substr(0, 2000);
        EXPECT_EQ(seen.at("sha256"), json::value(digest));
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    // The digest is taken on the device's file, so it covers the whole way from the browser
    // through the hub to the disk.
    std::string copied = trust::test::shell("sha256sum " + home_ + "/copy | cut -c1-64");
    copied.pop_back();
    EXPECT_EQ(copied, digest);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/part"));
    // The cancelled upload counts all 8388608 bytes sent before the cancel, although the part
    // itself has been removed.
    EXPECT_EQ(audit(),
              "download done 67108864/67108864 big -; upload done 67108864/67108864 copy -; "
              "upload cancelled 8388608/67108864 part -");
}

TEST_F(FilesSessions, HoldsOnlyItsWindowWhileTheBrowserStopsReading) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    make("head -c 67108864 /dev/urandom > big");
    std::string digest = trust::test::shell("sha256sum " + home_ + "/big | cut -c1-64");
    digest.pop_back();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // The browser stops reading for 5 s after the first message, long enough for a relay
        // without a limit to take in the whole file.
        json::array steps{text(R"({"type":"download","path":"big"})"), until("download"),
                          json::object{{"pause", 5000}}, until("done"),
                          json::object{{"close", true}}};
        // Sampled while the browser runs: the most the process grew by.
        bool playing = true;
        std::size_t most = 0;
        // Taken before the download, as the process already holds the hub. The growth is computed
        // as most less the smaller of most and before, so it cannot wrap below zero, and it must
        // stay under 16 MiB for a file of 64 MiB.
        const std::size_t before = resident_bytes();
        // The lambda captures nothing and takes pointers instead: a coroutine made from a lambda
        // refers to its captures through the closure, which could be gone while it is suspended.
        auto sample = [](bool* on, std::size_t* top) -> asio::awaitable<void> {
            while (*on) {
                *top = std::max(*top, resident_bytes());
                co_await runtime::sleep_for(20ms);
            }
        };
        auto ex = co_await asio::this_coro::executor;
        auto sampler = runtime::spawn(ex, sample(&playing, &most));
        auto seen = co_await play(session, std::move(steps));
        // The sampler sees the flag after its current sleep and ends. It is joined before the
        // result is read and before the two locals it points to go out of scope.
        playing = false;
        co_await sampler.join();
        EXPECT_EQ(seen.at("sha256"), json::value(digest));
        const auto got = types(seen);
        PELKO_CO_ASSERT(!got.empty());
        // The last message is "done", so the pause delayed the download but did not end it.
        EXPECT_EQ(got.back(), "done");
        // The relay's window and the SSH channel's buffer, not the file.
        EXPECT_LT(most - std::min(most, before), std::size_t(16) << 20)
            << "grew from " << before << " to " << most;
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    EXPECT_EQ(audit(), "download done 67108864/67108864 big -");
}

TEST_F(FilesSessions, ACancelledDownloadDeliversEveryByteItCountedInTheFilesOrder) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    make("head -c 67108864 /dev/urandom > big");
    // Both results are carried out of the hub, because the comparison with the file on the device
    // follows once everything has stopped.
    std::uint64_t received = 0;
    std::string digest;
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // The browser stops reading while the hub has chunks on their way to
        // it and reads ahead on the device, then cancels.
        json::array steps{text(R"({"type":"download","path":"big"})"),
                          until("download"),
                          json::object{{"pause", 300}},
                          text(R"({"type":"cancel"})"),
                          until("done"),
                          json::object{{"close", true}}};
        auto seen = co_await play(session, std::move(steps));
        const auto got = types(seen);
        PELKO_CO_ASSERT(got.size() >= 3);
        EXPECT_EQ(got.front(), "download");
        EXPECT_EQ(got.back(), "done") << json::serialize(seen).substr(0, 2000);
        // Goes through the messages between the first and the last. Each must be a full chunk, so
        // a cancel does not cut one short.
        for (std::size_t i = 1; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i], "32768") << i;
            received += message(seen, i).at("binary").as_int64();
        }
        digest = std::string(seen.at("sha256").as_string());
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    // Both bounds matter: with nothing received, or with the whole file, the test would say
    // nothing about a cancel in the middle.
    EXPECT_GT(received, 0U);
    EXPECT_LT(received, 67108864U);
    // Hashes as many bytes from the start of the file as the browser received. Equal digests mean
    // that it got an unbroken beginning of the file, with no gap and nothing out of order.
    std::string prefix = trust::test::shell("head -c " + std::to_string(received) + " " + home_ +
                                            "/big | sha256sum | cut -c1-64");
    prefix.pop_back();
    EXPECT_EQ(digest, prefix);
    // The audit must name exactly the browser's count, so a chunk that was read from the device
    // but not delivered is not counted.
    EXPECT_EQ(audit(), "download cancelled " + std::to_string(received) + "/67108864 big -");
}

// A browser that stops reading as soon as it has asked for a download of
// "/paced", which the device gives a quarter at a time (the first at once,
// the others 2.5 s apart). The hub's fixed send buffer and the browser's
// socket hold the first quarter and not the second, so the write of the
// second, begun at 2.5 s, is the one left unfinished. Its limit of 5 s
// counts from that start: not from the download's first message, nor from
// when the relay next waits for it (with the third quarter, at 5 s). A
// browser back at 6.25 s gets the whole file; one back at 8.5 s finds the
// session ended and every byte the audit counts delivered: the unfinished
// write's, which completed within the close's limit, and none of the third
// quarter, taken from the device but never handed on. One back at 12 s,
// after that limit cut the connection (at 9.5 s), gets no close frame: the
// audit counts the first quarter alone, whose write completed, and the
// browser got at least that (and on top of it what the kernel's buffers
// held of the second).
TEST_F(FilesSessions, EndsADownloadWithinTheClientLimitOfTheWriteTheBrowserLeftUnfinished) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device(answered_by_standin());
    // The ping period of 3.5 s lies between the start of the unfinished write and its limit, so a
    // ping falls due while that write is still waiting.
    limits_.limits.client_idle = 5s;
    limits_.limits.ping_period = 3500ms;
    // Three chunks of 32768 bytes. A fixed size keeps the point at which a write gets stuck the
    // same from run to run.
    send_buffer_ = 98304;
    constexpr std::size_t kSize = 1 << 20;
    std::string pattern;
    // The pattern repeats every 251 bytes, which does not divide a chunk: the second chunk starts
    // with the value 138, not 0. A missing or swapped chunk therefore changes the digest.
    for (std::size_t i = 0; i < kSize; ++i) {
        pattern.push_back(static_cast<char>(i % 251));
    }
    const std::string path = home_ + "/../paced";
    auto digest_of = [&](std::size_t n) {
        // The temporary stream is closed at the end of this statement, so all the bytes are in the
        // file before the command below reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << pattern.substr(0, n);
        std::string digest = trust::test::shell("sha256sum " + path + " | cut -c1-64");
        digest.pop_back();
        return digest;
    };
    struct Case {
        const char* what;
        int pause_ms;
        // The chunks the browser gets: at least, at most.
        std::size_t least;
        std::size_t most;
        bool done;
        int close;
        std::string audit;
    };
    // The file has 32 chunks and a quarter has 8. Back in time, the browser gets all 32; back
    // after the limit, two quarters, 16 chunks or 524288 bytes. After the cut it gets at least the
    // first 8, and 1006 is what a client reports when no close frame came.
    const std::vector<Case> cases = {
        {"back before the limit", 6250, 32, 32, true, 1000,
         "download done 1048576/1048576 /paced -"},
        {"back after it", 8500, 16, 16, false, 4002, "download cancelled 524288/1048576 /paced -"},
        {"back after the cut", 12000, 8, 31, false, 1006,
         "download cancelled 262144/1048576 /paced -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db().run_sql(Login::Superuser, "delete from events.audit_log");
        std::size_t chunks = 0;
        std::string digest;
        with_hub([&]() -> asio::awaitable<void> {
            co_await trust_device();
            const SessionId session = start_terminal();
            // The browser stops reading before it asks, so nothing of the download is taken in
            // until the pause is over.
            json::array steps{
                json::object{{"stop", true}}, text(R"({"type":"download","path":"/paced"})"),
                json::object{{"pause", c.pause_ms}}, until("done"), json::object{{"close", true}}};
            auto seen = co_await play(session, std::move(steps));
            const auto got = types(seen);
            PELKO_CO_ASSERT(!got.empty());
            EXPECT_EQ(got.front(), "download");
            chunks = static_cast<std::size_t>(
                std::count(got.begin(), got.end(), std::to_string(relay::kChunk)));
            // The expected list is built from the number of chunks that came, so this comparison
            // checks their order and that nothing else came between them. The number itself is
            // checked against the case's bounds below.
            std::vector<std::string> expected{"download"};
            expected.insert(expected.end(), chunks, "32768");
            if (c.done) {
                expected.push_back("done");
            }
            EXPECT_EQ(got, expected) << json::serialize(seen).substr(0, 2000);
            digest = std::string(seen.at("sha256").as_string());
            EXPECT_EQ(seen.at("close"), c.close);
            const bool gone = co_await relays_gone(session);
            EXPECT_TRUE(gone);
        });
        EXPECT_GE(chunks, c.least);
        EXPECT_LE(chunks, c.most);
        // The received bytes must be the beginning of the pattern, also when the connection was
        // cut in the middle of the file.
        EXPECT_EQ(digest, digest_of(chunks * relay::kChunk));
        EXPECT_EQ(audit(), c.audit);
        // Never more than the browser got, as far as the hub can tell.
        const std::string counted =
            sql("select change->>'bytes' from events.audit_log where target_type = 'file'");
        EXPECT_LE(std::stoull(counted.empty() ? "0" : counted), chunks * relay::kChunk);
    }
}

TEST_F(FilesSessions, WritesAnswersThatCameOutOfOrderInTheFilesOrder) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device(answered_by_standin());
    std::string expected;
    // The same pattern as above: a chunk put in the wrong place shifts the sequence and changes
    // the digest.
    for (int i = 0; i < 300000; ++i) {
        expected.push_back(static_cast<char>(i % 251));
    }
    const std::string path = home_ + "/../reversed";
    std::ofstream(path, std::ios::binary) << expected;
    std::string digest = trust::test::shell("sha256sum " + path + " | cut -c1-64");
    digest.pop_back();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        json::array steps{text(R"({"type":"download","path":"/reversed"})"), until("done"),
                          json::object{{"close", true}}};
        auto seen = co_await play(session, std::move(steps));
        std::vector<std::string> chunks{"download"};
        // 9 chunks of 32768 bytes are 294912, which leaves 5088 for the last. The chunks must come
        // in this order although the device answers the reads in another.
        chunks.insert(chunks.end(), 9, "32768");
        chunks.insert(chunks.end(), {"5088", "done"});
        EXPECT_EQ(types(seen), chunks) << json::serialize(seen).substr(0, 2000);
        EXPECT_EQ(seen.at("sha256"), json::value(digest));
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    EXPECT_EQ(audit(), "download done 300000/300000 /reversed -");
}

// Frames of these sizes in turn, as fast as the socket takes them: every
// boundary of the WebSocket reader's first read and of the SSH packets a
// write spans, falls inside some frame.
const json::array kOddFrames{1, 65536, 7, 16383, 16384, 16385, 65535, 3, 32768, 4097, 50000};
// One round of the frame sizes is 267099 bytes, so the file takes 18 full rounds and ends within
// the 19th, which puts the boundaries at ever new offsets.
constexpr std::int64_t kOddSize = 5'000'011;

// Uploads `source` to `path` in odd frames; the outcome the browser saw.
json::array odd_upload(const std::string& source, std::string_view path) {
    // The path goes into the JSON as it is, so it must not contain characters that need escaping.
    // The declared size must equal that of the source, or the upload would not complete.
    std::string start = R"({"type":"upload","path":")" + std::string(path) + R"(","size":)" +
                        std::to_string(kOddSize) + "}";
    return json::array{text(start), json::object{{"file", source}, {"chunks", kOddFrames}},
                       until("done"), json::object{{"close", true}}};
}

TEST_F(FilesSessions, WritesEveryByteOfOddSizedFramesInItsPlace) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    // Random content of exactly kOddSize bytes, the size that odd_upload() declares.
    make("head -c " + std::to_string(kOddSize) + " /dev/urandom > odd");
    std::string digest = trust::test::shell("sha256sum " + home_ + "/odd | cut -c1-64");
    digest.pop_back();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        auto seen = co_await play(session, odd_upload(home_ + "/odd", "copy"));
        EXPECT_EQ(types(seen), std::vector<std::string>{"done"}) << json::serialize(seen);
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    // A single byte out of place changes the digest, so equality shows that splitting and joining
    // the frames kept each offset right.
    std::string copied = trust::test::shell("sha256sum " + home_ + "/copy | cut -c1-64");
    copied.pop_back();
    EXPECT_EQ(copied, digest);
    EXPECT_EQ(audit(), "upload done 5000011/5000011 copy -");
}

TEST_F(FilesSessions, WritesEveryByteInItsPlaceWhateverOrderTheWritesAreAnswered) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device(answered_by_standin());
    // The source lies outside alice's home and only the browser reads it, so it is made directly
    // and not with make().
    const std::string source = home_ + "/../odd";
    trust::test::shell("head -c " + std::to_string(kOddSize) + " /dev/urandom > " + source);
    std::string digest = trust::test::shell("sha256sum " + source + " | cut -c1-64");
    digest.pop_back();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        auto seen = co_await play(session, odd_upload(source, "/scattered"));
        EXPECT_EQ(types(seen), std::vector<std::string>{"done"}) << json::serialize(seen);
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    std::string written = trust::test::shell("sha256sum " + home_ + "/scattered | cut -c1-64");
    written.pop_back();
    EXPECT_EQ(written, digest);
    EXPECT_EQ(audit(), "upload done 5000011/5000011 /scattered -");
}

// The hub's clock, noting the threads that read it: the route reads it on
// each opening, a relay at each transfer's end.
class ThreadsSeen final : public clock::Clock {
  public:
    // Wraps the real clock, so the times the route sees stay those of the hub.
    explicit ThreadsSeen(clock::SharedClock inner) : inner_(std::move(inner)) {}

    // Called from several lanes at once, so the set is changed under the lock. The function is
    // const, as the interface demands, which is why the set and the mutex are mutable.
    clock::Instant now() const override {
        std::lock_guard lock(mu_);
        seen_.insert(std::this_thread::get_id());
        return inner_->now();
    }

    // Returns a copy made under the lock, so the caller can look at it while other threads still
    // read the clock.
    std::set<std::thread::id> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

  private:
    clock::SharedClock inner_;
    mutable std::mutex mu_;
    mutable std::set<std::thread::id> seen_;
};

asio::awaitable<http::Response> with_client(http::Request& request, const http::Next& next) {
    // Files tickets are bound to an address, so the route needs the client's. Here it is taken
    // from the connection's peer before the request goes on to the next handler.
    request.extensions.insert(access::ClientAddr{request.peer().client});
    auto answer = next(request).task();
    co_return co_await std::move(answer);
}

// Browsers that keep their files sessions open at once, served by the
// listener on four lanes: each connection comes in on the first lane and
// the listener moves the second and third to a lane each when the route
// takes them over. Each session runs where its connection went: the
// route's openings and the first relay on the first lane's thread, the
// other two relays on a thread each.
TEST_F(FilesSessions, SessionsOpenAtOnceRunOnALaneEach) {
    PELKO_SKIP_UNLESS_ROOT();
    make_device();
    make("head -c 100000 /dev/urandom > small");
    constexpr std::size_t kBrowsers = 3;
    // Each browser makes a file with this beginning and its own number, and the number of such
    // files tells the others how many have arrived.
    const std::string marks = home_ + "/../open-";
    // Each browser, its download done, waits (20 s at most) until every
    // browser has had its own: none leaves before the last has come.
    std::string all_here = "timeout 20 sh -c 'until [ $(ls " + marks + "* | wc -l) -ge " +
                           std::to_string(kBrowsers) + " ]; do sleep 0.05; done'";
    // Declared outside the hub so that the set of threads can be checked after the hub and the
    // listener have stopped.
    std::shared_ptr<ThreadsSeen> threads;
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_device();
        const SessionId session = start_terminal();
        // Only the "/files" route gets this clock; the GraphQL route keeps the hub's own, so
        // issuing tickets adds no thread to the set.
        threads = std::make_shared<ThreadsSeen>(hub_.dependencies().clock);
        http::Router router = table(threads);
        router.layer(&with_client);
        // Shared, because the closure given to the listener keeps the service in use for as long
        // as connections are served.
        auto service = std::make_shared<http::Service>(router.service());
        listen_test::Hub::Options options;
        // One lane more than there are browsers, so the count at the end can tell used lanes from
        // lanes that merely exist.
        options.lanes = 4;
        options.router = [service](http::Exchange& exchange) { return (*service)(exchange); };
        listen_test::Hub listener(options);
        PELKO_CO_ASSERT(listener.error.empty());
        auto ex = co_await asio::this_coro::executor;
        std::vector<runtime::Task<json::object>> browsers;
        for (std::size_t i = 0; i < kBrowsers; ++i) {
            const std::string token = co_await files_ticket(session);
            json::array steps{text(R"({"type":"download","path":"small"})"), until("done"),
                              shell("touch " + marks + std::to_string(i) + " && " + all_here),
                              json::object{{"close", true}}};
            json::object input{{"token", token}, {"steps", std::move(steps)}};
            // Calls browse() and not connect(), as all browsers must reach the one listener. They
            // are spawned and joined afterwards; awaited one by one, each would wait in vain for
            // the others' markers.
            browsers.push_back(
                runtime::spawn(ex, browse(std::move(input), listener.endpoint.port())));
        }
        for (auto& browser : browsers) {
            auto joined = co_await browser.join();
            PELKO_CO_ASSERT(joined.has_value());
            const auto got = types(*joined);
            PELKO_CO_ASSERT(!got.empty());
            EXPECT_EQ(got.front(), "download");
            EXPECT_EQ(got.back(), "done") << json::serialize(*joined).substr(0, 2000);
        }
        const bool gone = co_await relays_gone(session);
        EXPECT_TRUE(gone);
    });
    // The three rows are alike, so the order in which the transfers finished does not matter.
    EXPECT_EQ(audit(),
              "download done 100000/100000 small -; download done 100000/100000 small -; "
              "download done 100000/100000 small -");
    ASSERT_TRUE(threads);
    // The first lane's thread handles the openings and one relay, and two more threads handle the
    // other relays, which makes three. Fewer would mean that relays shared a lane.
    EXPECT_EQ(threads->seen().size(), kBrowsers);
}

}  // namespace
}  // namespace hub::fleet::sessions::files
