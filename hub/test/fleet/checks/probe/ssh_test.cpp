/*
 * Runs the docker and systemd checks over a real SSH connection and compares the results with what
 * the listings say. The fixture seeds a database with an operator and a site, and each test adds
 * devices that point at a test SSH server. An observation reads the device back from the database,
 * opens the link with the stored host key and password, and judges the output of the listing
 * command. Stub programs found through the server's PATH supply that output, so their directory
 * must exist before the server is configured.
 */
#include "fleet/checks/probe/ssh.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fleet/checks/probe/probe.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/trust/store.hpp"
#include "support/graphql_hub.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::checks::probe {
namespace {

namespace asio = boost::asio;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::Login;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using trust::public_key::PublicKey;

// One fixed time, used both in the host key record and for the act of accepting it.
const trust::StoredTime kSeen{std::chrono::seconds(1'700'000'000)};

// Takes the second field of a line such as "type base64 comment". With no comment the second find
// gives npos, and substr then stops at the end of the line. The field must decode to a key, since
// the result is dereferenced directly.
PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

// Stand-ins for docker and systemctl on the device: each answers only its
// fixed listing command, with the output and status a case writes.
class FakePrograms {
  public:
    FakePrograms() {
        // mkdtemp replaces the X characters in place, so it needs a writable array and not a
        // literal. Its result points into that array and is copied into dir_.
        char pattern[] = "/tmp/pelko-listing-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // mkdtemp creates the directory for its owner alone, but the SSH login "alice" has to
        // reach the programs in it.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_all |
                                               std::filesystem::perms::others_all);
        write_program("docker", "ps -a --no-trunc --format {{json .}}");
        write_program("systemctl", "list-units --all --plain --no-legend --no-pager");
    }
    ~FakePrograms() { std::filesystem::remove_all(dir_); }

    const std::string& dir() const { return dir_; }

    // Each call overwrites both files, and the programs read them when they run. One running
    // server can therefore serve all the cases, as long as the answer is written before the
    // observation.
    void answer(const std::string& program, const std::string& output, int status) {
        std::ofstream(dir_ + "/" + program + ".out", std::ios::binary) << output;
        std::ofstream(dir_ + "/" + program + ".status") << status;
    }

  private:
    // "$*" joins the arguments with spaces, so a command that differs at all from the expected one
    // exits with 99 instead of listing anything. The single quotes keep {{json .}} literal in the
    // shell. The last line replaces cat's own status with the one the case asked for.
    void write_program(const std::string& name, const std::string& arguments) {
        const auto file = dir_ + "/" + name;
        std::ofstream(file) << "#!/bin/sh\n"
                            << "[ \"$*\" = '" << arguments << "' ] || exit 99\n"
                            << "cat " << dir_ << "/" << name << ".out\n"
                            << "exit $(cat " << dir_ << "/" << name << ".status)\n";
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
    }

    std::string dir_;
};

// gtest builds a new fixture for each test, so devices and credentials do not carry over from one
// test to the next.
class ListingProbe : public ::testing::Test {
  protected:
    ListingProbe() {
        // Accepting a host key names the operator who did it, so add relies on this row being
        // there.
        db_.run_sql(Login::Owner,
                    std::string("insert into access.operators (id, username, password_hash, "
                                "created_at) values ('") +
                        std::string(test_support::test_operator_id) + "', 'op', 'x', now())");
        site_ = test_support::inventory::add_site(db_.database(), "lab", "198.51.100.0/24");
        // The key is arbitrary but fixed. The same vault stores the password in add and is handed
        // to the probe in observe, so both work with one key.
        std::array<std::uint8_t, 32> key{};
        key[0] = 9;
        vault_ = credentials::vault::Vault::from_key(key);
    }

    // Adds a device that is complete only if a key is given and with_password is true. Leaving out
    // either one gives a device whose link must fail for that single reason.
    ids::DeviceId add(const std::string& name, const std::string& host,
                      std::optional<PublicKey> accepted, bool with_password) {
        test_support::inventory::DeviceSeed d;
        d.host = host;
        d.ssh_enabled = true;
        d.ssh_username = "alice";
        const auto id = test_support::inventory::add_device(db_.database(), site_, name, d);
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            if (accepted) {
                auto tx = co_await pool.begin();
                PELKO_CO_ASSERT(tx.has_value());
                const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
                trust::HostKey key{*accepted, kSeen};
                auto put = co_await trust::put_host_key(*tx, std::move(key), id, who, kSeen);
                PELKO_CO_ASSERT(put.has_value());
                // The observation later uses a pool of its own, which would not see the key
                // without this commit.
                PELKO_CO_ASSERT((co_await tx->commit()).has_value());
            }
            if (with_password) {
                auto db = co_await pool.acquire();
                PELKO_CO_ASSERT(db.has_value());
                // Made from the same id and host as the device row, so the secret is stored for
                // the device that observe will look up.
                credentials::DeviceBinding binding(id, host);
                SshSecret secret(credentials::ssh::Password{Secret(std::string_view("pw one"))});
                auto stored =
                    co_await credentials::store_ssh(*db, *vault_, binding, std::move(secret));
                PELKO_CO_ASSERT(stored.has_value());
            }
        });
        return id;
    }

    // Opens a pool for this one call and closes it after the body. Nothing is shared between add
    // and observe except what was written to the database. The body may capture locals by
    // reference, since its caller waits here until it has finished.
    template <class Body>
    void with_pool(Body body) {
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // Looks the device up again instead of taking it from add, so the probe works from the stored
    // state.
    ProbeResult observe(ids::DeviceId id, config::CheckConfig config) {
        ProbeResult out;
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            auto device = co_await trust::find_device(pool, id);
            PELKO_CO_ASSERT(device.has_value());
            ssh::LinkServices services{pool, vault_, targets::AddressPolicy{}};
            out = co_await ssh::observe(std::move(services), std::move(*device), std::move(config));
        });
        return out;
    }

    test_support::MigratedDatabase db_;
    ids::SiteId site_;
    std::shared_ptr<const credentials::vault::Vault> vault_;
};

TEST_F(ListingProbe, ReadsTheListingsOverTheLink) {
    PELKO_SKIP_UNLESS_ROOT();
    FakePrograms programs;
    SshdOptions options{.users = {{.name = "alice", .password = "pw one"}}};
    // The stub directory comes first, so its docker and systemctl win over installed ones.
    // /usr/bin and /bin stay in the path because the stubs call cat.
    options.config = {"SetEnv PATH=" + programs.dir() + ":/usr/bin:/bin"};
    SshdHost sshd(options);
    const auto id = add("server", sshd.address(), key_in(sshd.host_key_line("ecdsa")), true);

    // The raw strings need the delimiter j because the text itself contains a parenthesis followed
    // by a quote, as in (healthy)", which would end a plain raw string. The first container has
    // two names, so finding "www" shows that each name in the list counts. "/web" is not found, so
    // a leading slash is not stripped.
    const std::string containers =
        R"j({"Names":"web,www","State":"running","Status":"Up 3 hours (healthy)"})j"
        "\n"
        R"j({"Names":"db","State":"running","Status":"Up 1 minute (health: starting)"})j"
        "\n"
        R"j({"Names":"old","State":"exited","Status":"Exited (0) 2 days ago"})j"
        "\n";
    // systemctl puts a bullet before some units, which shifts the columns of that line by one. The
    // cases ask for "nginx" without its suffix and for "cron.service" with it, and both must
    // match.
    const std::string units =
        "nginx.service loaded active running A web server\n"
        "\u25cf gone.service not-found inactive dead gone.service\n"
        "cron.service loaded failed failed Regular background program processing daemon\n";
    // ok and message are separate expectations because a starting container passes and still
    // carries a message. In "docker failing" the listing shows "web" up and healthy but the status
    // is 1, so the exit status must outweigh the output.
    const struct {
        const char* label;
        config::CheckConfig config;
        std::string output;
        int status;
        bool ok;
        ResultKind kind;
        std::optional<std::string> message;
    } cases[] = {
        {"a running container", config::CheckConfig{config::Docker{"www", 5000}}, containers, 0,
         true, ResultKind::Plain, std::nullopt},
        {"a starting container", config::CheckConfig{config::Docker{"db", 5000}}, containers, 0,
         true, ResultKind::Starting, "the container health check is still starting"},
        {"an exited container", config::CheckConfig{config::Docker{"old", 5000}}, containers, 0,
         false, ResultKind::Plain, "the container is exited"},
        {"a missing container", config::CheckConfig{config::Docker{"/web", 5000}}, containers, 0,
         false, ResultKind::Plain, "the container was not found"},
        {"docker failing", config::CheckConfig{config::Docker{"web", 5000}}, containers, 1, false,
         ResultKind::Plain, "the command exited with an error"},
        {"an active unit", config::CheckConfig{config::Systemd{"nginx", 5000}}, units, 0, true,
         ResultKind::Plain, std::nullopt},
        {"a unit not found", config::CheckConfig{config::Systemd{"gone", 5000}}, units, 0, false,
         ResultKind::Plain, "the unit was not found"},
        {"a failed unit", config::CheckConfig{config::Systemd{"cron.service", 5000}}, units, 0,
         false, ResultKind::Plain, "the unit is failed"},
    };
    for (const auto& c : cases) {
        // Both stubs get the same answer; the kind of check decides which of them is run.
        programs.answer("docker", c.output, c.status);
        programs.answer("systemctl", c.output, c.status);
        auto r = observe(id, c.config);
        EXPECT_EQ(r.ok, c.ok) << c.label << ": " << r.message.value_or("");
        EXPECT_EQ(r.kind, c.kind) << c.label;
        EXPECT_EQ(r.message, c.message) << c.label;
        // Unlike the SNMP probe, this one leaves the address and response time empty even when it
        // passes.
        EXPECT_FALSE(r.address || r.response_time) << c.label;
    }
}

TEST_F(ListingProbe, ReportsTheLinksFailure) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "pw one"}}});
    // This device has a password but no key, and the next has a key but no password, so each
    // message can be traced to one missing piece.
    const auto no_key = add("unaccepted", sshd.address(), std::nullopt, true);
    const auto no_secret =
        add("unsigned", sshd.address(), key_in(sshd.host_key_line("ecdsa")), false);
    const struct {
        ids::DeviceId device;
        std::string message;
    } cases[] = {
        {no_key, "the SSH link failed: no host key is accepted for the device"},
        {no_secret, "the SSH link failed: no SSH credential is stored for the device"},
    };
    for (const auto& c : cases) {
        auto r = observe(c.device, config::CheckConfig{config::Systemd{"nginx", 5000}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
    // A device that never answers is cut off by the check's own limit.
    sshd.pause();
    // add touches just the database, so it works while the server is paused. The device has both
    // key and password, which leaves the silent server as the reason for failure. The limit of
    // 1000 here, against 5000 elsewhere, keeps the wait short.
    const auto paused = add("paused", sshd.address(), key_in(sshd.host_key_line("ecdsa")), true);
    auto late = observe(paused, config::CheckConfig{config::Docker{"web", 1000}});
    // Resumes before the expectations, so the server is running again when its host is torn down.
    sshd.resume();
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.message, "the check timed out");
}

}  // namespace
}  // namespace hub::fleet::checks::probe
