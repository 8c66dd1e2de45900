/*
 * Tests opening an SSH link to a stored device and then using it for commands and SFTP, against a
 * real sshd and a migrated database. A test starts a server, stores a device with its accepted
 * host key and secret through the fixture, and opens the link by the device's id, so the link
 * works from what the database holds. Refusals are checked by their error kind and, where it
 * matters, by the server's log, which shows how far the connection got. Coroutine bodies run
 * inside a blocking helper, which is why their lambdas may capture a test's locals by reference.
 * The tests that need sshd skip without root.
 */
#include "fleet/ssh/link.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/credentials/credentials.hpp"
#include "fleet/ssh/handshakes.hpp"
#include "fleet/trust/store.hpp"
#include "runtime/task.hpp"
#include "support/graphql_hub.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::ssh::link {

// A failure's kind reads as its text in a test's report.
void PrintTo(Error::Kind kind, std::ostream* os) {
    *os << display(kind);
}

namespace {

// The kind a call failed with, or nothing when it did not fail.
template <class T>
std::optional<Error::Kind> failed_with(const std::expected<T, Error>& result) {
    // error() may be read only on a failed result; on one that holds a value it is undefined, so
    // the check comes first.
    return result ? std::nullopt : std::optional(result.error().kind);
}

namespace asio = boost::asio;
using namespace std::chrono_literals;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::Login;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using trust::public_key::PublicKey;
using K = Error::Kind;

// One fixed time serves both as the time in the host key record and as the time passed to
// put_host_key, so the stored rows do not depend on the clock.
const trust::StoredTime kSeen{std::chrono::seconds(1'700'000'000)};
constexpr std::chrono::milliseconds kCommandLimit = 10s;

// Cuts the second field out of a public key line: in "ecdsa-sha2-nistp256 AAAA host", `first` is
// the position after the first space and the next space ends the field. Without a second space the
// length becomes huge and substr stops at the end of the line. The parsed key is dereferenced
// unchecked, so the line has to hold a valid one.
PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

SshSecret password(std::string_view text) {
    return SshSecret(credentials::ssh::Password{Secret(text)});
}

// Runs a test's own command line as a fixed command.
asio::awaitable<std::expected<CommandOutput, Error>> run(SshLink& link, std::string line,
                                                         std::chrono::milliseconds limit) {
    // Named: GCC 12 can destroy temporaries of a co_await expression twice.
    FixedCommand command{line, {}};
    // `line` is taken by value and so stays in the coroutine's frame until the command has ended.
    // `link` is a reference and has to outlive the call.
    co_return co_await link.run(std::move(command), limit);
}

// A migrated database with an operator and a site; devices are added per
// test with what the link reads of them: the accepted key and the secret.
class Link : public ::testing::Test {
  protected:
    // The operator row comes first because add() names this operator as the one who accepted a
    // host key. The same vault is used by add() to store secrets and by the tests to open links,
    // so a stored secret can be read back. GoogleTest builds a new fixture for each test, so
    // device names may repeat between tests.
    Link() {
        db_.run_sql(Login::Owner,
                    std::string("insert into access.operators (id, username, password_hash, "
                                "created_at) values ('") +
                        std::string(test_support::test_operator_id) + "', 'op', 'x', now())");
        site_ = test_support::inventory::add_site(db_.database(), "lab", "198.51.100.0/24");
        std::array<std::uint8_t, 32> key{};
        key[0] = 7;
        vault_ = credentials::vault::Vault::from_key(key);
    }

    // The tests fill this by position, as in {at, true, accepted, "correct horse", "old.example"},
    // so the order of the fields matters: a new one belongs at the end, with a usable default.
    struct Seed {
        std::string host;
        bool ssh_enabled = true;
        std::optional<PublicKey> accepted;
        std::optional<std::string> password;
        std::string secret_host;  // the host the secret was entered for; empty: `host`
    };

    // Stores a device and, where the seed has them, its accepted key and its secret. An absent
    // optional writes no record at all, which is how the tests reach NoHostKey and NoCredential.
    // The user name is fixed to "alice" and has to match the account in with_alice().
    ids::DeviceId add(const std::string& name, const Seed& seed) {
        test_support::inventory::DeviceSeed d;
        d.host = seed.host;
        d.ssh_enabled = seed.ssh_enabled;
        d.ssh_username = "alice";
        const auto id = test_support::inventory::add_device(db_.database(), site_, name, d);
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            if (seed.accepted) {
                // The key is written inside a transaction and has to be committed here: the link
                // is opened later through another pool, which would not see an uncommitted row.
                auto tx = co_await pool.begin();
                PELKO_CO_ASSERT(tx.has_value());
                const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
                trust::HostKey accepted{*seed.accepted, kSeen};
                auto put = co_await trust::put_host_key(*tx, std::move(accepted), id, who, kSeen);
                PELKO_CO_ASSERT(put.has_value());
                PELKO_CO_ASSERT((co_await tx->commit()).has_value());
            }
            if (seed.password) {
                auto db = co_await pool.acquire();
                PELKO_CO_ASSERT(db.has_value());
                // The binding ties the secret to the device and to a host. With secret_host
                // "old.example" the device row still points at the test server, so the two hosts
                // differ and the link answers CredentialForOtherHost.
                credentials::DeviceBinding binding(
                    id, seed.secret_host.empty() ? seed.host : seed.secret_host);
                SshSecret secret = password(*seed.password);
                auto stored =
                    co_await credentials::store_ssh(*db, *vault_, binding, std::move(secret));
                PELKO_CO_ASSERT(stored.has_value());
            }
        });
        return id;
    }

    // Connects a new pool with the runtime login, not the owner's, runs `body` to its end and then
    // closes the pool. The call blocks until all of that is done, so results written through
    // captured references are ready when it returns.
    template <class Body>
    void with_pool(Body body) {
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // Opens a link to the device and hands it to `body`.
    template <class Body>
    std::expected<void, Error> on_link(ids::DeviceId id, Body body,
                                       targets::AddressPolicy policy = {}) {
        // Starts out as success and is overwritten only when link() fails. What goes wrong inside
        // `body` is not carried here; the body has to report it with its own expectations.
        std::expected<void, Error> out;
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            auto device = co_await trust::find_device(pool, id);
            PELKO_CO_ASSERT(device.has_value());
            auto opened = co_await link(pool, vault_, policy, std::move(*device));
            if (!opened) {
                out = std::unexpected(opened.error());
                co_return;
            }
            // The link is closed after the body has finished and before with_pool closes the pool
            // it was opened with.
            co_await body(*opened);
            co_await opened->close();
        });
        return out;
    }

    // Opens the link with an empty body, so it is closed again at once. Nothing means that it
    // opened; otherwise the result is the kind of the failure.
    std::optional<K> open_error(ids::DeviceId id) {
        auto r = on_link(id, [](SshLink&) -> asio::awaitable<void> { co_return; });
        if (r) {
            return std::nullopt;
        }
        return r.error().kind;
    }

    test_support::MigratedDatabase db_;
    ids::SiteId site_;
    std::shared_ptr<const credentials::vault::Vault> vault_;
};

// The one account of these servers. Its name matches the user name add() stores, and "correct
// horse" is the password the seeds use for a sign-in that should work.
SshdOptions with_alice() {
    return SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}};
}

// Walks the checks in the order the link makes them. SSH switched off or a missing accepted key
// ends it before any connection; a different host key or an unusable credential ends it after
// connecting but before a sign-in request; only a wrong password is refused by the server itself.
// The last two columns pin that order down through the server's log.
TEST_F(Link, OpensOnlyWithSshOnTheAcceptedKeyAndTheCredentialOfItsHost) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(with_alice());
    const PublicKey accepted = key_in(sshd.host_key_line("ecdsa"));
    // The server holds this key as well but presents the ECDSA one, so pinning it still has to end
    // in HostKeyChanged.
    const PublicKey other = key_in(sshd.host_key_line("ed25519"));
    // An impostor's key of the very algorithm the server presents.
    const PublicKey impostor = key_in(sshd.foreign_key_line("ecdsa"));
    const std::string at = sshd.address();
    const struct {
        const char* what;
        Seed seed;
        std::optional<K> error;
        bool connects;  // a TCP connection reaches the server
        bool signs_in;  // a sign-in request reaches the server
    } cases[] = {
        {"signed in", {at, true, accepted, "correct horse"}, std::nullopt, true, true},
        {"SSH off", {at, false, accepted, "correct horse"}, K::SshOff, false, false},
        {"no accepted key", {at, true, std::nullopt, "correct horse"}, K::NoHostKey, false, false},
        {"another key pinned", {at, true, other, "correct horse"}, K::HostKeyChanged, true, false},
        {"another ECDSA key pinned",
         {at, true, impostor, "correct horse"},
         K::HostKeyChanged,
         true,
         false},
        // The stored secret is looked at only after the key: a secret that
        // would be refused does not change the key's verdict.
        {"another key pinned, credential of another host",
         {at, true, other, "correct horse", "old.example"},
         K::HostKeyChanged,
         true,
         false},
        {"no credential", {at, true, accepted, std::nullopt}, K::NoCredential, true, false},
        {"credential of another host",
         {at, true, accepted, "correct horse", "old.example"},
         K::CredentialForOtherHost,
         true,
         false},
        {"wrong password", {at, true, accepted, "wrong"}, K::CredentialRefused, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log keeps growing over all cases. Remembering its text here and cutting that length
        // off below leaves the lines of this case alone; otherwise the "Connection from" of the
        // first case would count for "SSH off" too.
        const std::string before = sshd.log();
        // Each case gets a device of its own, "device-1", "device-2" and so on, so no key or
        // secret of an earlier case carries over.
        const auto id = add("device-" + std::to_string(++n), c.seed);
        EXPECT_EQ(open_error(id), c.error);
        const std::string seen = sshd.log().substr(before.size());
        EXPECT_EQ(seen.find("Connection from") != std::string::npos, c.connects) << seen;
        EXPECT_EQ(seen.find("userauth-request") != std::string::npos, c.signs_in) << seen;
    }
}

// Opens a link and closes it again: what went wrong, or nothing.
asio::awaitable<std::optional<K>> open_and_close(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault, devices::Device device) {
    // The parameters are values, not references, because this runs as a spawned task: each of the
    // twenty tasks owns its pool handle, vault pointer and device for as long as it runs.
    auto opened = co_await link(std::move(pool), std::move(vault), {}, std::move(device));
    if (!opened) {
        co_return opened.error().kind;
    }
    co_await opened->close();
    co_return std::nullopt;
}

TEST_F(Link, OpensTwentyAtOnceOnAServerThatDropsConnectionsPastTenUnsignedIn) {
    PELKO_SKIP_UNLESS_ROOT();
    // OpenSSH's own MaxStartups (10:30:100): past 10 connections not yet
    // signed in it drops new ones, more of them the more there are.
    SshdHost sshd(with_alice());
    const auto id =
        add("device", {sshd.address(), true, key_in(sshd.host_key_line("ecdsa")), "correct horse"});
    std::vector<std::optional<K>> outcomes;
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto device = co_await trust::find_device(pool, id);
        PELKO_CO_ASSERT(device.has_value());
        auto ex = co_await asio::this_coro::executor;
        std::vector<runtime::Task<std::optional<K>>> opening;
        // All twenty are spawned before the first is joined, so that their openings overlap.
        // Joining inside this loop would open one link at a time and never come near the server's
        // limit of 10.
        for (int i = 0; i < 20; ++i) {
            opening.push_back(runtime::spawn(ex, open_and_close(pool, vault_, *device)));
        }
        for (auto& task : opening) {
            auto done = co_await task.join();
            // A task that ended without a result counts as Lost, so it shows up as a mismatch
            // below and is not dereferenced.
            outcomes.push_back(done ? *done : std::optional<K>(K::Lost));
        }
    });
    // Comparing whole vectors checks the number of outcomes as well as each one: twenty entries,
    // all without an error.
    EXPECT_EQ(outcomes, std::vector<std::optional<K>>(20, std::nullopt)) << sshd.log();
}

// A plain TCP connection to the server that never says a word, which the
// server counts as one not signed in yet.
class SilentClient {
  public:
    // A failed connect is recorded as a test failure and does not throw, so the object exists
    // either way. The port is fixed at 22 and converted to network byte order.
    explicit SilentClient(const std::string& address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(22);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    ~SilentClient() { end(); }
    void end() {
        // end() can run twice, once from a test and again from the destructor. Setting fd_ to -1
        // makes the second call do nothing; closing the old number again could hit a descriptor
        // opened since.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". The log messages looked for here do not overlap themselves.
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Waits until the server's log holds `part` more than `n` times.
bool logged_more_than(const SshdHost& sshd, std::string_view part, std::size_t n,
                      std::chrono::milliseconds limit = 10s) {
    // Callers take `n` before the event they wait for, so true means that at least one new entry
    // appeared. The log is read before the deadline is checked, which gives an entry that arrives
    // during the last sleep its chance. The steady clock keeps the limit unaffected by changes of
    // the system time.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count_of(sshd.log(), part) <= n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A silent client the server took in (it may drop one while it has not yet
// noted that an earlier one left).
std::unique_ptr<SilentClient> taken_in(const SshdHost& sshd) {
    // The count is taken before connecting, so the new "Connection from" can be told from older
    // ones. A client that does not show up within a second is destroyed at the end of its round,
    // which closes its socket before the next try. Fifty rounds bound the wait to about 50
    // seconds.
    for (int tries = 0; tries < 50; ++tries) {
        const std::size_t before = count_of(sshd.log(), "Connection from");
        auto client = std::make_unique<SilentClient>(sshd.address());
        if (logged_more_than(sshd, "Connection from", before, 1s)) {
            return client;
        }
    }
    ADD_FAILURE() << "the server took in no silent client: " << sshd.log();
    return nullptr;
}

TEST_F(Link, TriesAgainAConnectionTheServerDroppedBeforeItSpoke) {
    PELKO_SKIP_UNLESS_ROOT();
    // While one connection is not signed in, every new one is dropped.
    SshdOptions options = with_alice();
    options.config = {"MaxStartups 1:100:1"};
    SshdHost sshd(options);
    const auto id =
        add("device", {sshd.address(), true, key_in(sshd.host_key_line("ecdsa")), "correct horse"});
    {
        auto holding = taken_in(sshd);
        ASSERT_NE(holding, nullptr);
        // Counted after the silent client is in, since taken_in() may itself have caused drops.
        // The difference below is then the number of tries made by this one opening.
        const std::size_t before = count_of(sshd.log(), "drop connection");
        // Dropped on every try: a failed key exchange after the last.
        EXPECT_EQ(open_error(id), K::NoKeyExchange);
        EXPECT_EQ(count_of(sshd.log(), "drop connection") - before,
                  std::size_t(handshakes::kAttempts))
            << sshd.log();
    }
    {
        auto holding = taken_in(sshd);
        ASSERT_NE(holding, nullptr);
        const std::size_t before = count_of(sshd.log(), "drop connection");
        // The silent client leaves once the first try was dropped; a later
        // try gets in.
        std::jthread leaving([&] {
            // This waits on a thread of its own because open_error() blocks the test's thread. The
            // jthread is declared after `holding` and `before`, so it is joined before either of
            // them is destroyed.
            EXPECT_TRUE(logged_more_than(sshd, "drop connection", before));
            holding->end();
        });
        // With the silent client gone, a later try finds no other connection waiting to sign in.
        // The first drop therefore must not surface as an error.
        EXPECT_EQ(open_error(id), std::nullopt) << sshd.log();
    }
}

TEST_F(Link, RunsCommandsKeepingBoundedStandardOutputAndTheStatus) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(with_alice());
    const auto id =
        add("server", {sshd.address(), true, key_in(sshd.host_key_line("ecdsa")), "correct horse"});
    // The cases sit on both sides of the cap. Exactly kOutputCap bytes come back whole with status
    // 0; one byte more keeps kOutputCap bytes, sets `truncated` and leaves no exit status. "echo
    // only-errors >&2" gives 0 bytes since standard error is not part of the output, and "echo
    // out; exit 3" gives the 4 bytes of "out" and its line break with status 3.
    const std::string cap = std::to_string(kOutputCap);
    const std::string over = std::to_string(kOutputCap + 1);
    const std::string whole = "head -c " + cap + " /dev/zero";
    const std::string cut = "head -c " + over + " /dev/zero";
    const struct {
        std::string line;
        std::size_t bytes;
        std::optional<std::uint32_t> status;
        bool truncated;
    } cases[] = {
        {whole, kOutputCap, 0, false},
        {cut, kOutputCap, std::nullopt, true},
        {"echo only-errors >&2", 0, 0, false},
        {"echo out; exit 3", 4, 3, false},
    };
    auto opened = on_link(id, [&](SshLink& link) -> asio::awaitable<void> {
        // All the commands run on the same link, one after another, so a truncated output must not
        // spoil the commands that follow it.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            auto out = co_await run(link, c.line, kCommandLimit);
            EXPECT_TRUE(out.has_value());
            if (!out) {
                continue;
            }
            EXPECT_EQ(out->standard_output.size(), c.bytes);
            EXPECT_EQ(out->exit_status, c.status);
            EXPECT_EQ(out->truncated, c.truncated);
        }
        // A command past its limit leaves the link usable for the next.
        auto late = co_await run(link, "sleep 30", 500ms);
        EXPECT_FALSE(late.has_value());
        EXPECT_EQ(failed_with(late), K::TimeLimit);
        auto next = co_await run(link, "echo next", kCommandLimit);
        EXPECT_TRUE(next.has_value());
        // Empty text stands in when the command failed, so the comparison fails with a message and
        // does not read a missing value.
        EXPECT_EQ(next ? next->standard_output : "", "next\n");
    });
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : display(opened.error()));
}

TEST_F(Link, StartsSftpAsAByteStreamWhereTheServerHasIt) {
    PELKO_SKIP_UNLESS_ROOT();
    // Each round starts a server of its own, and each device needs its own name because both
    // rounds share the fixture's database.
    for (const bool sftp : {true, false}) {
        SCOPED_TRACE(sftp ? "with sftp" : "without sftp");
        SshdOptions options = with_alice();
        options.sftp = sftp;
        SshdHost sshd(options);
        const auto id =
            add(sftp ? "with" : "without",
                {sshd.address(), true, key_in(sshd.host_key_line("ecdsa")), "correct horse"});
        auto opened = on_link(id, [&](SshLink& link) -> asio::awaitable<void> {
            auto stream = co_await link.sftp(kCommandLimit);
            if (!sftp) {
                EXPECT_FALSE(stream.has_value());
                // A server without the subsystem refuses the request, but the link itself did
                // open: the check after on_link() expects success in both rounds.
                EXPECT_EQ(failed_with(stream), K::CommandRefused);
                co_return;
            }
            PELKO_CO_ASSERT(stream.has_value());
            // SSH_FXP_INIT, version 3: length 5, type 1, then the version.
            const std::string init("\x00\x00\x00\x05\x01\x00\x00\x00\x03", 9);
            // The length 9 has to be given when `init` is built, because the text starts with a
            // zero byte and would otherwise end there. It is 4 bytes of length, 1 of type and 4 of
            // version; the length field counts the last 5.
            auto sent = co_await stream->write(init);
            EXPECT_TRUE(sent.has_value());
            std::string answer;
            // A byte stream may hand over the answer in pieces, so they are gathered until 5 bytes
            // are there: 4 of length, then the type at index 4. An empty read counts as a failure,
            // since no more data would come.
            while (answer.size() < 5) {
                auto bytes = co_await stream->read();
                PELKO_CO_ASSERT(bytes.has_value() && !bytes->empty());
                answer += *bytes;
            }
            // SSH_FXP_VERSION.
            EXPECT_EQ(answer[4], '\x02');
            co_await stream->close();
        });
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : display(opened.error()));
    }
}

TEST(FixedCommand, WritesTheProgramAndTheMacAddressInLowerCase) {
    const auto mac = *devices::MacAddress::from_str("0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(command::wake_on_lan(mac).line(), "wakeonlan 0a:1b:2c:3d:4e:5f");
    // A command's arguments may mix fixed text and a MAC address; each is set off by one space and
    // the address is written in lower case.
    const FixedCommand mixed{"echo", {std::string_view("fixed"), mac}};
    EXPECT_EQ(mixed.line(), "echo fixed 0a:1b:2c:3d:4e:5f");
    // The quotes belong to the line: without them the remote shell would split the format at its
    // space into two arguments.
    EXPECT_EQ(command::kContainers.line(), "docker ps -a --no-trunc --format '{{json .}}'");
}

}  // namespace
}  // namespace hub::fleet::ssh::link
