// Connections over TLS to a server of the test's own (the shared cluster
// listens on a Unix socket only, where TLS does not apply).

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "support.hpp"
#include "testing/netns.hpp"

namespace pgtest {
namespace {

using namespace std::chrono_literals;
using pelko::testing::run_command;

// Sets up a throwaway PostgreSQL server that insists on TLS and connects to it under different
// sslmode settings. TlsServer prepares certificates, a data directory and access rules in a
// temporary directory, starts the server on a random port, and stops and deletes it all when
// destroyed. The tests share one instance for the whole suite and reach it through conninfo and
// file.
constexpr const char* kServerBin = "/usr/lib/postgresql/15/bin";

// A server on 127.0.0.1 that takes only TLS connections, with a
// self-signed certificate for "localhost".
class TlsServer {
  public:
    TlsServer() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/pelko-tls-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The PostgreSQL server programs refuse to run as root, so in that case they are started
        // as the postgres user.
        const bool root = ::geteuid() == 0;
        as_server_ = root ? "runuser -u postgres -- " : "";
        std::random_device rd;
        const std::string d = dir_.string();
        // mkdtemp creates the directory for its owner alone; 0755 lets the postgres user enter it.
        // initdb accepts the existing data directory because it is empty.
        step(fmt::format("chmod 0755 {0} && mkdir {0}/data", d));
        // Being self-signed, the certificate can serve as its own root in the verification test.
        // The key is set to 0600 because the server rejects a key file that others can read.
        step(
            fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-days 1 -subj /CN=localhost "
                        "-addext subjectAltName=DNS:localhost -keyout {0}/server.key "
                        "-out {0}/server.crt && chmod 0600 {0}/server.key",
                        d));
        // The server does not use this certificate; it stands in as a root that did not sign the
        // server's.
        step(
            fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-days 1 -subj /CN=other "
                        "-keyout {0}/other.key -out {0}/other.crt",
                        d));
        // Comes after the keys and the data directory are made and before initdb, which must be
        // able to write there as postgres.
        if (root) {
            step(fmt::format("chown -R postgres:postgres {}", d));
        }
        step(fmt::format("{}{}/initdb -D {}/data -U postgres --auth=trust -E UTF8 --locale=C.UTF-8",
                         as_server_, kServerBin, d));
        // The first matching line decides: a TLS connection matches hostssl and is let in, a plain
        // one falls through to reject.
        step(
            fmt::format("printf 'hostssl all all 127.0.0.1/32 trust\\nhost all all 127.0.0.1/32 "
                        "reject\\n' > {0}/data/pg_hba.conf",
                        d));
        // A port someone else holds fails the start; another is tried.
        for (int attempt = 0;; ++attempt) {
            // Picks a port from 40000 to 59999.
            port_ = 40000 + static_cast<int>(rd() % 20000);
            // With -w, pg_ctl waits up to 30 seconds, so status 0 means the server is up. -k puts
            // its Unix socket in the temporary directory.
            const auto r = run_command(
                fmt::format("{0}{1}/pg_ctl -D {2}/data -l {2}/server.log -w -t 30 -o \"-c "
                            "listen_addresses=127.0.0.1 -p {3} -k {2} -c ssl=on -c "
                            "ssl_cert_file={2}/server.crt "
                            "-c ssl_key_file={2}/server.key\" start",
                            as_server_, kServerBin, d, port_));
            if (r.status == 0) {
                break;
            }
            // Attempts count from 0, so the fifth failed start gives up.
            if (attempt == 4) {
                ADD_FAILURE() << "the TLS server did not start: " << r.output;
                throw std::runtime_error("TLS server set-up failed");
            }
        }
    }

    ~TlsServer() {
        // Immediate mode skips the orderly shutdown, which is fine for data about to be deleted.
        // The stop comes first so that the files are not removed under a running server.
        run_command(fmt::format("{}{}/pg_ctl -D {}/data -m immediate -w stop", as_server_,
                                kServerBin, dir_.string()));
        std::filesystem::remove_all(dir_);
    }

    std::string conninfo(std::string_view extra) const {
        // host is the name checked against the certificate; hostaddr is the address actually
        // dialled, so no name lookup is needed.
        return fmt::format(
            "host=localhost hostaddr=127.0.0.1 port={} user=postgres dbname=postgres {}", port_,
            extra);
    }
    std::string file(std::string_view name) const { return (dir_ / name).string(); }

  private:
    // Throws on a failed command, so later steps do not run on a half-built directory.
    void step(const std::string& command) {
        auto r = run_command(command);
        if (r.status != 0) {
            ADD_FAILURE() << command << ": " << r.output;
            throw std::runtime_error("TLS server set-up failed");
        }
    }

    std::filesystem::path dir_;
    std::string as_server_;
    int port_ = 0;
};

class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TlsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Static because the suite's set-up runs before any fixture object exists.
    static TlsServer* server_;
};
TlsServer* TlsTest::server_ = nullptr;

TEST_F(TlsTest, LargeResultsArriveWholeOverTls) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, server_->conninfo("sslmode=require"));
        CO_ASSERT_OK(pool);
        // Asks the server about this very session, so the proof of encryption does not rest on the
        // client's word.
        auto ssl = co_await pool->query_value<bool>(
            "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        CO_ASSERT_OK(ssl);
        EXPECT_TRUE(*ssl);
        // Results much larger than one TLS record, many times over.
        for (int i = 0; i < 20; ++i) {
            // Sizes run from 100000 to 250461 characters. A TLS record carries at most 16384
            // bytes, so even the smallest needs seven, and the changing size moves the point where
            // the last one ends.
            auto big = co_await pool->query_value<std::string>("SELECT repeat('x', $1)",
                                                               100000 + i * 7919);
            CO_ASSERT_OK(big);
            EXPECT_EQ(big->size(), static_cast<std::size_t>(100000 + i * 7919));
            // Many small rows instead of one large value, so that rows too get split across
            // records.
            auto rows = co_await pool->query("SELECT g, md5(g::text) FROM generate_series(1, $1) g",
                                             5000 + i);
            CO_ASSERT_OK(rows);
            EXPECT_EQ(rows->size(), 5000 + i);
        }
        // Large parameters go the other way.
        const std::string sent(300000, 'y');
        auto len = co_await pool->query_value<std::int32_t>("SELECT length($1)", sent);
        CO_ASSERT_OK(len);
        EXPECT_EQ(*len, 300000);
    });
}

TEST_F(TlsTest, CertificateChecksAndPlainRefusalsFailTheConnection) {
    struct Case {
        std::string name;
        std::string extra;
        bool connects;
    };
    // verify-full checks both the signer and the host name. The second case fails in the client,
    // which does not trust the signer; the third is turned away by the server's reject rule.
    const std::vector<Case> cases = {
        {"verified against its own certificate",
         "sslmode=verify-full sslrootcert=" + server_->file("server.crt"), true},
        {"verified against another authority",
         "sslmode=verify-full sslrootcert=" + server_->file("other.crt"), false},
        {"without TLS", "sslmode=disable", false},
    };
    for (const auto& k : cases) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto c = co_await pg::connect(ex, server_->conninfo(k.extra), 10s);
            EXPECT_EQ(c.has_value(), k.connects) << k.name;
            if (!c) {
                // Refusals by the client's certificate check and by the server must both appear as
                // Connect errors. The co_return ends this case alone, and the loop goes on.
                EXPECT_EQ(c.error().kind, pg::ErrorKind::Connect) << k.name;
                co_return;
            }
            auto v = co_await c->query_value<std::int32_t>("SELECT 1");
            EXPECT_TRUE(v.has_value()) << k.name;
        });
    }
}

}  // namespace
}  // namespace pgtest
