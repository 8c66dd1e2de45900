/*
 * Checks the health probe at two levels: the verdict on a raw answer held in a string, and whole
 * probes over loopback sockets. The fixture turns each probe into one string, "healthy" or the
 * error's text, so a test compares a single value whichever stage failed. Probes run on the
 * fixture's own context in the test's thread, while a hub serves from its own threads, so blocking
 * on one does not stall the other.
 */
#include "fleet/access/listen/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "fleet/access/listen/harness.hpp"

namespace {

using namespace listen_test;
namespace fs = std::filesystem;
namespace health = listen::health;

TEST(Healthy, ReadsOnlyAPlainHttp11OkAnswer) {
    struct Case {
        const char* answer;
        bool healthy;
    };
    // Whitespace around the body is ignored but case counts. The chunked row fails although its
    // decoded body would be ok, and the row before the last has no blank line to end its head.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n", true},
        {"HTTP/1.1 200 OK\r\n\r\n \t ok \r\n", true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"HTTP/1.1 204 No Content\r\n\r\nok", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},
        {"ok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(health::healthy(c.answer), c.healthy);
    }
}

class Probe : public ::testing::Test {
  protected:
    fs::path dir = temp_folder("pelko-health");
    asio::io_context io;
    asio::thread_pool workers{1};
    void TearDown() override { fs::remove_all(dir); }

    std::string probe(const tcp::endpoint& at, std::optional<listen::TlsFiles> files) {
        auto done = asio::co_spawn(io, health::check_health(at, files, workers.get_executor()),
                                   asio::use_future);
        io.run();
        // A context that ran out of work stays stopped. Without the restart, a test's second probe
        // would never run and its get() would block forever.
        io.restart();
        const auto result = done.get();
        return result ? "healthy" : health::to_string(result.error());
    }
};

TEST_F(Probe, PinsTheConfiguredCertificate) {
    const auto files = make_certificate(dir, "served");
    Hub::Options o;
    o.tls = files;
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    EXPECT_EQ(probe(hub.endpoint, files), "healthy") << "self-signed and named for no address";

    // The files replaced before the hub reloaded them: the probe trusts the
    // new certificate and sees the old one.
    const auto next = make_certificate(dir, "next");
    // Only the certificate is replaced; files.key still holds the key of the old one.
    fs::rename(next.certificate, files.certificate);
    EXPECT_EQ(probe(hub.endpoint, files),
              "the TLS handshake failed or the hub showed another certificate");

    EXPECT_EQ(
        probe(hub.endpoint, listen::TlsFiles{(dir / "absent.crt").string(), files.key}),
        "the TLS certificate cannot be read: the certificate file cannot be read (not found)");
}

TEST_F(Probe, SpeaksPlainHttpWithoutCertificateFiles) {
    Hub hub({});
    EXPECT_EQ(probe(hub.endpoint, std::nullopt), "healthy");
    Hub::Options o;
    o.router = [](hub::http::Exchange&) -> asio::awaitable<hub::http::Response> {
        hub::http::Response r{boost::beast::http::status::ok, 11};
        r.body() = "not yet";
        co_return r;
    };
    Hub unwell(std::move(o));
    EXPECT_EQ(probe(unwell.endpoint, std::nullopt), "the hub did not answer ok");
}

TEST_F(Probe, ReportsAHubThatIsNotRunning) {
    // Port 0 lets the kernel pick a free port; the acceptor closes with the block, so connecting
    // there is refused.
    tcp::endpoint gone;
    {
        asio::io_context other;
        tcp::acceptor a(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        gone = a.local_endpoint();
    }
    EXPECT_EQ(probe(gone, std::nullopt), "the hub cannot be reached (connection refused)");
}

TEST_F(Probe, GivesUpAfterFiveSecondsOnAHubThatNeverAnswers) {
    // Connections complete in the kernel's backlog, but nothing is ever read.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto started = std::chrono::steady_clock::now();
    // The acceptor shares io but has no operation pending, so it does not keep run() from
    // returning.
    EXPECT_EQ(probe(silent.local_endpoint(), std::nullopt),
              "the hub did not answer within 5 seconds");
    const auto took = std::chrono::steady_clock::now() - started;
    // The bounds allow 100 ms below the five seconds and 1.5 s above for a slow machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6500ms);
}

}  // namespace
