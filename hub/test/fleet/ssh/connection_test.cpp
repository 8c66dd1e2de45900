/*
 * Runs the SSH client against two kinds of server: a real OpenSSH one, and a scripted one that
 * plays out a named scenario and logs what it saw. Sign-ins are tried through probe::sign_in,
 * whose result tells a sign-in, an error and a different host key apart, or through signed_in,
 * which leaves an open Connection that an SshLink then takes over to run commands and open SFTP.
 * Outcomes are checked on the client's side and, with the scripted server, in its log as well. The
 * last tests cover keep-alives and the sockets a finished connection leaves behind.
 */
#include "fleet/ssh/connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fleet/ssh/link.hpp"
#include "fleet/ssh/probe.hpp"
#include "fleet/ssh/sign_in.hpp"
#include "fleet/trust/tools.hpp"
#include "testing/async.hpp"
#include "testing/scripted_sshd.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::ssh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using link::CommandOutput;
using link::Error;
using link::FixedCommand;
using link::SshLink;
using pelko::testing::ScriptedSshd;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using trust::public_key::PublicKey;
using K = Error::Kind;

// Long enough not to run out in a passing test. The keep-alive test depends on that: its
// connection has to be dropped well before this limit.
constexpr std::chrono::milliseconds kLimit = 10s;

// Returns the key from the second field of a "type base64 comment" line. The line has to hold a
// key that parses, because the result is dereferenced at once.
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
    co_return co_await link.run(std::move(command), limit);
}

// A connection pinned to `expected` and signed in as `user`, or why not.
asio::awaitable<std::expected<Connection, SshError>> signed_in(std::string host, PublicKey expected,
                                                               std::string user,
                                                               const SshSecret& secret,
                                                               ClientConfig config) {
    // The steps build on one another: a socket, then a Connection that takes the socket over and
    // checks the host key through its observer, then the sign-in on top. `secret` is only a
    // reference and is used after several suspensions, so callers keep theirs in a named variable.
    auto socket = co_await connect(std::move(host), 22, {});
    if (!socket) {
        co_return std::unexpected(socket.error());
    }
    auto [watcher, report] = observer::Observer::expecting(std::move(expected));
    auto opened = co_await Connection::open(std::move(*socket), config, std::move(watcher));
    if (!opened) {
        // Whatever made the opening fail comes back as Lost. The observer's `report` is not read
        // here, so a test that needs to tell a different host key apart goes through
        // probe::sign_in instead.
        co_return std::unexpected(SshError::Lost);
    }
    auto done = co_await sign_in::authenticate(*opened, std::move(user), secret);
    if (!done) {
        co_return std::unexpected(done.error());
    }
    co_return std::move(*opened);
}

// Signs in to the scripted server with its password and hands the link to
// `body`.
template <class Body>
void on_scripted_link(const ScriptedSshd& server, Body body) {
    // The body borrows the link and must not keep it, since the link is closed as soon as the body
    // is done. A body that stops early still gets there, because it is a coroutine of its own.
    pelko::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        const auto secret = password("secret");
        auto c = co_await signed_in(server.address(), key_in(server.host_key_line()), "alice",
                                    secret, link::connect::config());
        PELKO_CO_ASSERT(c.has_value());
        SshLink link(std::move(*c));
        co_await body(link);
        co_await link.close();
    });
}

// Returns nullopt for a successful sign-in, so a test can compare the result with the expected
// error in one step.
std::optional<SshError> sign_in_error(const ScriptedSshd& server, const SshSecret& secret) {
    auto outcome = pelko::testing::run_async([&](asio::any_io_executor) {
        return probe::sign_in(server.address(), server.port(), {}, kLimit,
                              key_in(server.host_key_line()), "alice", secret);
    });
    if (std::holds_alternative<probe::SignedIn>(outcome)) {
        return std::nullopt;
    }
    if (const auto* e = std::get_if<SshError>(&outcome)) {
        return *e;
    }
    // What remains is the answer for a different host key. The pinned key is the server's own, so
    // this is a failure of the test, and the Lost below only gives the function something to
    // return.
    ADD_FAILURE() << "another key";
    return SshError::Lost;
}

TEST(ScriptedServer, AnswersPromptsWithinTheirLimitsOnly) {
    PELKO_SKIP_UNLESS_ROOT();
    // The two log columns mark a limit from both sides. In "kbd-forever" the server sees
    // "responses 4" but never "responses 5", so the client gives up rather than answer without
    // end; in "kbd-five-prompts" the method is requested, but no responses are sent at all.
    const struct {
        const char* scenario;
        std::optional<SshError> error;
        const char* logged;      // what the server saw
        const char* not_logged;  // what it must not have seen
    } cases[] = {
        {"kbd-forever", SshError::CredentialRefused, "responses 4 1", "responses 5"},
        {"kbd-five-prompts", SshError::CredentialRefused, "kbdint requested", "responses"},
        {"password-listed", SshError::CredentialRefused, "password refused", "kbdint requested"},
        {"kbd-abort", SshError::Lost, "responses 1 1", "signed in"},
        {"commands", std::nullopt, "signed in", "kbdint requested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // A new server for each scenario, so the log holds this one sign-in and nothing from the
        // case before.
        ScriptedSshd server(c.scenario);
        EXPECT_EQ(sign_in_error(server, password("secret")), c.error);
        // The server has to notice the end of the connection before its log is read. Otherwise a
        // forbidden line could be missing merely because it was not written yet.
        EXPECT_TRUE(server.wait_for_log("lost")) << server.log();
        const std::string log = server.log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(c.not_logged), std::string::npos) << log;
    }
}

TEST(ScriptedServer, SignsWithTheStrongestRsaHashTheServerAnnounces) {
    PELKO_SKIP_UNLESS_ROOT();
    trust::test::Scratch dir("rsa-user");
    // An empty passphrase, so the key can be used without one; below, the key's second member is
    // nullopt to match.
    trust::test::shell("ssh-keygen -q -t rsa -b 2048 -N '' -f " + dir.path("id"));
    const std::string private_text = trust::test::read_text(dir.path("id"));
    const std::string public_line = trust::test::read_text(dir.path("id.pub"));
    // An SSH server announces the signature algorithms it takes in an extension message. Without
    // that message the client is expected to fall back to "ssh-rsa", the old form that signs with
    // SHA-1.
    const struct {
        const char* scenario;
        const char* algorithm;
    } cases[] = {
        {"rsa-sha2-512", "rsa-sha2-512"},
        {"rsa-sha2-256", "rsa-sha2-256"},
        {"no-ext-info", "ssh-rsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedSshd server(c.scenario, {public_line});
        const SshSecret secret(credentials::ssh::Key{Secret(private_text), std::nullopt});
        EXPECT_EQ(sign_in_error(server, secret), std::nullopt) << server.log();
        // The sign-in succeeds in all three cases, so only the server's own log can show which
        // hash was used.
        EXPECT_NE(server.log().find(std::string("Verifying request with ") + c.algorithm + " key"),
                  std::string::npos)
            << server.log();
    }
}

TEST(ScriptedServer, TellsRefusedAndUnfinishedCommandsApart) {
    PELKO_SKIP_UNLESS_ROOT();
    ScriptedSshd server("commands");
    // Only a refused request is an error. A command that started and then ended without a status
    // still returns what it printed, and the missing exit_status is what tells it from a finished
    // one.
    const struct {
        const char* line;
        std::optional<K> error;
        const char* output;
    } cases[] = {
        {"refuse", K::CommandRefused, ""},
        {"close-without-status", std::nullopt, "partial\n"},
        {"exit-signal", std::nullopt, "partial\n"},
        {"hello", std::nullopt, "ok\n"},
    };
    on_scripted_link(server, [&](SshLink& link) -> asio::awaitable<void> {
        // All the commands share one link, so each case also shows that the one before it did not
        // bring the connection down.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            auto out = co_await run(link, c.line, kLimit);
            if (c.error) {
                // A result that unexpectedly succeeded becomes nullopt and fails the comparison;
                // reading error() on it directly would be undefined.
                EXPECT_EQ(out ? std::nullopt : std::optional<K>(out.error().kind), c.error);
                continue;
            }
            PELKO_CO_ASSERT(out.has_value());
            EXPECT_EQ(out->standard_output, c.output);
            EXPECT_EQ(out->exit_status.has_value(), std::string_view(c.line) == "hello");
        }
        // A subsystem the server turns down is reported with the same kind as a refused command,
        // and the link survives the earlier cases to ask for it.
        auto sftp = co_await link.sftp(kLimit);
        EXPECT_EQ(sftp ? std::nullopt : std::optional<K>(sftp.error().kind), K::CommandRefused);
    });
    EXPECT_NE(server.log().find("subsystem refused sftp"), std::string::npos) << server.log();
}

TEST(ScriptedServer, RefusesSessionsAreCommandsRefusedAndChannelsItOpensAreRefused) {
    PELKO_SKIP_UNLESS_ROOT();
    {
        // Here the server refuses the session channel itself, before any command is sent, and the
        // caller still sees CommandRefused. The block ends this server before the next one starts.
        ScriptedSshd server("refuse-session");
        on_scripted_link(server, [&](SshLink& link) -> asio::awaitable<void> {
            auto out = co_await run(link, "hello", kLimit);
            EXPECT_EQ(out ? std::nullopt : std::optional<K>(out.error().kind), K::CommandRefused);
        });
    }
    ScriptedSshd server("open-channel");
    on_scripted_link(server, [&](SshLink& link) -> asio::awaitable<void> {
        // The server opens a channel right after the sign-in; a command
        // after its refusal shows the connection stayed up.
        for (int i = 0; i < 100 && server.log().find("channel ") == std::string::npos; ++i) {
            // Each command gives the connection something to do while the server's channel request
            // arrives and is answered. The loop ends once the log mentions a channel, or after 100
            // tries, in which case the check on the log at the end fails.
            auto out = co_await run(link, "hello", kLimit);
            PELKO_CO_ASSERT(out.has_value());
        }
        auto out = co_await run(link, "hello", kLimit);
        EXPECT_TRUE(out.has_value());
    });
    EXPECT_NE(server.log().find("channel refused"), std::string::npos) << server.log();
}

TEST(KeepAlive, HoldsAnAnsweringServerAndDropsOneThatStopped) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    ClientConfig config = link::connect::config();
    // Short enough that the one-second command below spans about ten keep-alives.
    config.keepalive_interval = 100ms;
    pelko::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        const auto secret = password("correct horse");
        auto c = co_await signed_in(sshd.address(), key_in(sshd.host_key_line("ecdsa")), "alice",
                                    secret, config);
        PELKO_CO_ASSERT(c.has_value());
        SshLink link(std::move(*c));
        // Many keep-alives go out while this runs; each is answered.
        auto quiet = co_await run(link, "sleep 1; echo done", kLimit);
        EXPECT_TRUE(quiet.has_value());
        EXPECT_EQ(quiet ? quiet->standard_output : "", "done\n");
        // The paused server keeps its socket open but answers nothing, so no closed connection
        // tells the client; only the missing replies can.
        sshd.pause();
        // Three unanswered keep-alives close the connection before the
        // command's limit.
        auto stopped = co_await run(link, "echo again", kLimit);
        // Resumed before the result is checked, so the server is running again whatever the
        // outcome.
        sshd.resume();
        // Lost, and not the result of a limit running out: three intervals of 100 ms are over long
        // before the 10 seconds of kLimit.
        EXPECT_EQ(stopped ? std::nullopt : std::optional<K>(stopped.error().kind), K::Lost);
    });
}

// The hub's descriptors: one left open per connection would run a hub that
// checks its devices out of them.
std::size_t open_descriptors() {
    // Reading the directory opens a descriptor that is counted too. It adds one to every call, so
    // two counts can still be compared.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST(Descriptors, EveryEndOfAConnectionClosesItsSocket) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    const PublicKey pinned = key_in(sshd.host_key_line("ecdsa"));
    // Also a genuine key of this server, but not the one it shows this client, so pinning it gives
    // the refused host key below.
    const PublicKey other = key_in(sshd.host_key_line("ed25519"));
    // Each way a connection ends: signed in and disconnected, a refused
    // password, a refused host key, only the key read, a link dropped
    // without a disconnect after a command and an SFTP stream, and a
    // terminal's channel.
    auto round = [&] {
        pelko::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
            auto ok = co_await probe::sign_in(sshd.address(), 22, {}, kLimit, pinned, "alice",
                                              password("correct horse"));
            EXPECT_TRUE(std::holds_alternative<probe::SignedIn>(ok));
            auto wrong = co_await probe::sign_in(sshd.address(), 22, {}, kLimit, pinned, "alice",
                                                 password("wrong"));
            EXPECT_TRUE(std::holds_alternative<SshError>(wrong));
            auto refused = co_await probe::sign_in(sshd.address(), 22, {}, kLimit, other, "alice",
                                                   password("correct horse"));
            EXPECT_TRUE(std::holds_alternative<probe::OtherKey>(refused));
            auto key = co_await probe::read_host_key(sshd.address(), 22, {}, kLimit);
            EXPECT_TRUE(key.has_value());
            {
                const auto secret = password("correct horse");
                auto c = co_await signed_in(sshd.address(), pinned, "alice", secret,
                                            link::connect::config());
                PELKO_CO_ASSERT(c.has_value());
                // Neither close nor disconnect is called on this link. The locals are destroyed in
                // reverse order, the SFTP stream before the link, and the destructors alone have
                // to free the socket.
                SshLink link(std::move(*c));
                auto out = co_await run(link, "echo hi", kLimit);
                EXPECT_TRUE(out.has_value());
                auto sftp = co_await link.sftp(kLimit);
                EXPECT_TRUE(sftp.has_value());
            }
            {
                const auto secret = password("correct horse");
                auto c = co_await signed_in(sshd.address(), pinned, "alice", secret,
                                            link::connect::config());
                PELKO_CO_ASSERT(c.has_value());
                // Uses the Connection directly, without an SshLink, so the channel and then the
                // connection are closed by hand in that order.
                auto channel = co_await c->open_session();
                PELKO_CO_ASSERT(channel.has_value());
                auto pty = co_await channel->pty("xterm", 80, 24);
                EXPECT_TRUE(pty.has_value());
                auto shell = co_await channel->shell();
                EXPECT_TRUE(shell.has_value());
                co_await channel->close(kLimit);
                co_await c->disconnect();
            }
        });
    };
    // The first round opens what the process keeps for good (random
    // sources, the resolver's files).
    round();
    // Counted between rounds, when run_async has returned and no connection of a round should be
    // left.
    const std::size_t before = open_descriptors();
    // One round makes six connections, so three rounds make eighteen. A single descriptor left
    // behind per round would show up as three too many, which is easier to trust than a difference
    // of one.
    for (int i = 0; i < 3; ++i) {
        round();
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace hub::fleet::ssh
