#include "fleet/access/listen/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "fleet/access/listen/harness.hpp"
#include "fleet/access/listen/reload.hpp"

namespace {

using namespace listen_test;
namespace fs = std::filesystem;
namespace certificate = listen::certificate;
namespace reload = listen::reload;
using Kind = certificate::Fault::Kind;

class TlsTest : public ::testing::Test {
  protected:
    fs::path dir = temp_folder("pelko-tls");
    void TearDown() override { fs::remove_all(dir); }

    std::string s_client(const Hub& hub, const std::string& flags) {
        return shell("timeout 10 openssl s_client -connect 127.0.0.1:" +
                     std::to_string(hub.endpoint.port()) + " " + flags + " </dev/null 2>&1")
            .first;
    }
    std::string served_fingerprint(const Hub& hub) {
        return shell("timeout 10 openssl s_client -connect 127.0.0.1:" +
                     std::to_string(hub.endpoint.port()) +
                     " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256")
            .first;
    }
    std::string file_fingerprint(const std::string& path) {
        return shell("openssl x509 -noout -fingerprint -sha256 -in " + path).first;
    }
};

TEST_F(TlsTest, SpeaksOnlyTls13AndNoApplicationProtocol) {
    Hub::Options o;
    o.tls = make_certificate(dir, "hub");
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const auto tls13 = s_client(hub, "-tls1_3");
    EXPECT_NE(tls13.find("TLSv1.3"), std::string::npos) << tls13;
    EXPECT_NE(tls13.find("Verification error"), std::string::npos) << "self-signed, as made";
    const auto tls12 = s_client(hub, "-tls1_2");
    EXPECT_EQ(tls12.find("TLSv1.2, Cipher"), std::string::npos) << tls12;
    EXPECT_NE(tls12.find("alert"), std::string::npos) << tls12;
    const auto alpn = s_client(hub, "-tls1_3 -alpn h2,http/1.1");
    EXPECT_NE(alpn.find("No ALPN negotiated"), std::string::npos) << alpn;
    const auto other_name = s_client(hub, "-servername example.org");
    EXPECT_NE(other_name.find("CN = hub"), std::string::npos)
        << "the same certificate for every name";

    // And HTTP over it.
    const auto answer =
        shell(
            "printf 'GET /peer HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n' | "
            "timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
            std::to_string(hub.endpoint.port()) + " 2>/dev/null")
            .first;
    EXPECT_NE(answer.find("\r\n\r\n127.0.0.1 "), std::string::npos) << answer;
    EXPECT_NE(answer.find(" tls"), std::string::npos) << answer;
}

TEST_F(TlsTest, BoundsHandshakesPerAddressAndInTime) {
    Hub::Options o;
    o.tls = make_certificate(dir, "hub");
    // Long beside the ninth connection's refusal, which must come at once: a
    // slow machine cannot make the one look like the other.
    o.limits.handshake = 3s;
    Hub hub(std::move(o));
    // Eight connections that never start their handshake hold the address's
    // handshake slots.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<Client>(hub.endpoint, "127.0.0.2"));
    }
    const auto started = std::chrono::steady_clock::now();
    Client ninth(hub.endpoint, "127.0.0.2");
    EXPECT_TRUE(ninth.closed_silently());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "closed before any handshake";
    for (auto& c : silent) {
        EXPECT_TRUE(c->closed_silently()) << "a handshake that never came ends in time";
    }
    const auto after = s_client(hub, "-tls1_3 -bind 127.0.0.2");
    EXPECT_NE(after.find("TLSv1.3"), std::string::npos) << after;
}

// Handshakes ending about when their time runs out: the deadline's timer
// may already be on its way when the handshake ends, and must then leave
// alone the stream the connection has handed on to its requests. One lane,
// kept busy by many handshakes at once, widens that moment; clients start
// theirs at random around the limit, from addresses of their own.
TEST_F(TlsTest, ServesOnAfterHandshakesEndingAsTheirTimeRunsOut) {
    ::signal(SIGPIPE, SIG_IGN);
    Hub::Options o;
    o.tls = make_certificate(dir, "hub");
    o.limits.handshake = 40ms;
    o.lanes = 1;
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const auto seed = static_cast<unsigned>(std::random_device{}());
    std::cout << "seed " << seed << "\n";
    std::atomic<int> served = 0;
    std::atomic<int> cut = 0;
    std::vector<std::thread> clients;
    for (int t = 0; t < 24; ++t) {
        clients.emplace_back([&, t] {
            std::mt19937 draw(seed + static_cast<unsigned>(t));
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            for (int i = 0; i < 60; ++i) {
                const auto from = "127.0." + std::to_string(10 + t) + "." + std::to_string(1 + i);
                Client c(hub.endpoint, from, 2000ms);
                if (c.ec) {
                    ++cut;
                    continue;
                }
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 45000)(draw)));
                SSL* ssl = SSL_new(context);
                SSL_set_fd(ssl, c.socket().native_handle());
                if (SSL_connect(ssl) == 1) {
                    const std::string request =
                        "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
                    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
                    char buf[512];
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n > 0 && std::string_view(buf, n).starts_with("HTTP/1.1 200")) {
                        ++served;
                    } else {
                        ++cut;
                    }
                } else {
                    ++cut;
                }
                SSL_free(ssl);
            }
            SSL_CTX_free(context);
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    std::cout << served << " served, " << cut << " cut at their limit\n";
    // Still serving, and the same connection served whole.
    const auto after = s_client(hub, "-tls1_3 -bind 127.0.0.2");
    EXPECT_NE(after.find("TLSv1.3"), std::string::npos) << after;
    EXPECT_GT(served, 0) << "some handshakes ended in time";
}

// An address the operator signed in from lately may ask for more
// handshakes at once than one address may run (their own sockets and page
// loads share it): past the eight, its connection waits for one of them to
// end and is then served, where a stranger's ninth is closed at once.
TEST_F(TlsTest, ANinthHandshakeOfAnAddressSignedInFromLatelyWaitsForItsTurn) {
    // A ninth closed by the hub fails its handshake, not the test program.
    ::signal(SIGPIPE, SIG_IGN);
    Hub::Options o;
    o.tls = make_certificate(dir, "hub");
    o.limits.handshake = 10s;
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const auto signed_in = shell(
        "printf 'GET /signed-in HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n' | "
        "timeout 10 openssl s_client -quiet -bind 127.0.0.2 -connect 127.0.0.1:" +
        std::to_string(hub.endpoint.port()) + " 2>/dev/null");
    ASSERT_NE(signed_in.first.find("HTTP/1.1 200"), std::string::npos) << signed_in.first;
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<Client>(hub.endpoint, "127.0.0.2"));
    }
    Client ninth(hub.endpoint, "127.0.0.2");
    // Taken from the listen queue: the hub has met it, its address's
    // handshakes all held.
    const std::string queue = "ss -Hltn 'sport = :" + std::to_string(hub.endpoint.port()) + "'";
    ASSERT_TRUE(eventually([&] { return shell(queue).first.starts_with("LISTEN 0 "); }))
        << shell(queue).first;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, ninth.socket().native_handle());
    auto shaking = std::async(std::launch::async, [ssl] { return SSL_connect(ssl); });
    silent.front().reset();
    const int shook = shaking.get();
    EXPECT_EQ(shook, 1) << "the ninth's handshake, once one of the eight ended";
    if (shook == 1) {
        const std::string request = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        std::string answer(4096, '\0');
        const int n = SSL_read(ssl, answer.data(), static_cast<int>(answer.size()));
        EXPECT_TRUE(n > 0 && answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 64);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);

    // A stranger's ninth is closed at once still.
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 8; ++i) {
        strangers.push_back(std::make_unique<Client>(hub.endpoint, "127.0.0.3"));
    }
    Client stranger(hub.endpoint, "127.0.0.3", 2000ms);
    EXPECT_TRUE(stranger.closed_silently());
}

// A client's ClientHello as OpenSSL sends it.
std::string client_hello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    (void)SSL_connect(ssl);
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out, &bytes);
    std::string hello(bytes, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// A handshake whose whole ClientHello is in gives way after a younger one
// that sent half of one: when the table is full, the newcomer takes the
// slot of the connection that gave less.
TEST_F(TlsTest, GivesTheSlotOfAHalfHelloBeforeAWholeOne) {
    Hub::Options o;
    o.tls = make_certificate(dir, "hub");
    o.limits.connections = 2;
    // Longer than a client waits here: a handshake cut now gave way.
    o.limits.handshake = 30s;
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const std::string hello = client_hello();
    Client whole(hub.endpoint, "127.0.0.2");
    ASSERT_TRUE(whole.send(hello));
    // The hub's answer to it: its hello was heard.
    char first = 0;
    ASSERT_EQ(::recv(whole.socket().native_handle(), &first, 1, MSG_PEEK), 1);
    Client half(hub.endpoint, "127.0.0.3");
    // Accepted, and so offered, before the newcomer: the accept loop takes
    // them in the order they came.
    ASSERT_TRUE(half.send(hello.substr(0, hello.size() / 2)));
    Client newcomer(hub.endpoint, "127.0.0.4");
    EXPECT_TRUE(half.closed_silently()) << "the half hello gave way";
    // The whole one's connection stands: what the hub sent is there, and
    // no end after it.
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::recv(whole.socket().native_handle(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
    }
    EXPECT_TRUE(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the whole hello's ended";
}

// A GET of `path` on a TLS connection of its own from `from`: the answer,
// or nothing when the handshake failed.
std::string tls_get(const tcp::endpoint& to, const std::string& from, const std::string& path) {
    Client c(to, from);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, c.socket().native_handle());
    std::string answer;
    if (SSL_connect(ssl) == 1) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char chunk[4096];
        int n = 0;
        while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    return answer;
}

// Whether the hub has closed `fd`: what it sent is read and dropped (a
// handshake's tickets), and an end seen within `patience`.
bool ended_by_hub(int fd, std::chrono::milliseconds patience) {
    return eventually(
        [fd] {
            char chunk[4096];
            for (;;) {
                const auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    continue;
                }
                return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            }
        },
        patience);
}

// Once its handshake is over, a connection that sends nothing gave no more
// than a newcomer: a crowd of them, older than connections that never
// began a handshake, gives way before those, as the oldest strangers do.
// (Were it still ranked as a whole ClientHello until its first request,
// the younger ones would go first.)
TEST_F(TlsTest, RanksASilentConnectionAfterItsHandshakeAsANewcomers) {
    constexpr int each = 4;
    Hub::Options o;
    o.tls = make_certificate(dir, "hub");
    o.limits.connections = 2 * each;
    // Longer than the test: nothing here ends by a time limit.
    o.limits.handshake = 30s;
    o.limits.header_read = 30s;
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    std::vector<std::unique_ptr<Client>> shook;
    std::vector<SSL*> sessions;
    for (int i = 0; i < each; ++i) {
        shook.push_back(
            std::make_unique<Client>(hub.endpoint, "127.0.0." + std::to_string(10 + i)));
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, shook.back()->socket().native_handle());
        sessions.push_back(ssl);
        ASSERT_EQ(SSL_connect(ssl), 1) << i;
        // The hub's tickets come once it has finished its side.
        char first = 0;
        ASSERT_EQ(::recv(shook.back()->socket().native_handle(), &first, 1, MSG_PEEK), 1) << i;
    }
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < each; ++i) {
        silent.push_back(
            std::make_unique<Client>(hub.endpoint, "127.0.0." + std::to_string(20 + i)));
    }
    // The table is full; each newcomer takes the slot of one of them.
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < each; ++i) {
        newcomers.push_back(
            std::make_unique<Client>(hub.endpoint, "127.0.0." + std::to_string(30 + i)));
    }
    const auto ended = [&](const std::vector<std::unique_ptr<Client>>& group) {
        int n = 0;
        for (const auto& c : group) {
            n += ended_by_hub(c->socket().native_handle(), 0ms) ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return ended(shook) + ended(silent) >= each; }))
        << ended(shook) << " and " << ended(silent) << " ended";
    // The last handshake's end and the first silent one's accept may come
    // in either order on a loaded machine; the rest may not.
    EXPECT_GE(ended(shook), each - 1) << "the older connections after their handshakes";
    EXPECT_LE(ended(silent), 1) << "the younger ones that never began one";
    EXPECT_EQ(ended(newcomers), 0);
    for (SSL* ssl : sessions) {
        SSL_free(ssl);
    }
    SSL_CTX_free(context);
}

// A newcomer whose whole ClientHello came takes the place of a handshake
// of its address that stalled (it sent nothing, the first 40 bytes of a
// ClientHello, or a whole one and nothing after the hub's answer) and is
// served: at an address signed in from lately and at a stranger's, over
// IPv4 and IPv6. The address's eight places are kept: one of the eight
// gives way for it, and the rest stand.
TEST_F(TlsTest, ANewcomerWhoseHelloCameTakesThePlaceOfAStalledHandshakeOfItsAddress) {
    ::signal(SIGPIPE, SIG_IGN);
    enum class Stall { Silent, HalfHello, WholeHello };
    const struct {
        const char* what;
        Stall stall;
        bool lately;
        const char* address;
    } cases[] = {
        {"silent, a stranger's address", Stall::Silent, false, "127.0.0.2"},
        {"half hellos, an address signed in from lately", Stall::HalfHello, true, "127.0.0.2"},
        {"whole hellos unanswered, signed in from lately", Stall::WholeHello, true, "127.0.0.2"},
        {"half hellos, a stranger's IPv6 address", Stall::HalfHello, false, "::1"},
        {"whole hellos unanswered, a stranger's IPv6 address", Stall::WholeHello, false, "::1"},
    };
    const std::string hello = client_hello();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hub::Options o;
        o.tls = make_certificate(dir, "hub");
        // Longer than the test: no stalled handshake ends by its time.
        o.limits.handshake = 30s;
        const bool v6 = std::string_view(c.address) == "::1";
        Hub hub(std::move(o), v6 ? "::1" : "127.0.0.1");
        ASSERT_EQ(hub.error, "");
        if (c.lately) {
            const auto signed_in = tls_get(hub.endpoint, c.address, "/signed-in");
            ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200")) << signed_in;
        }
        std::vector<std::unique_ptr<Client>> stalled;
        for (int i = 0; i < 8; ++i) {
            stalled.push_back(std::make_unique<Client>(hub.endpoint, c.address));
            if (c.stall == Stall::HalfHello) {
                ASSERT_TRUE(stalled.back()->send(hello.substr(0, 40)));
            } else if (c.stall == Stall::WholeHello) {
                ASSERT_TRUE(stalled.back()->send(hello));
                // The hub's answer to it: its hello was heard.
                char first = 0;
                ASSERT_EQ(::recv(stalled.back()->socket().native_handle(), &first, 1, MSG_PEEK), 1);
            }
        }
        // Taken from the listen queue: the hub has met them all.
        const std::string queue = "ss -Hltn 'sport = :" + std::to_string(hub.endpoint.port()) + "'";
        ASSERT_TRUE(eventually([&] { return shell(queue).first.starts_with("LISTEN 0 "); }))
            << shell(queue).first;
        const auto answer = tls_get(hub.endpoint, c.address, "/health");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        const auto given_way = [&] {
            int n = 0;
            for (const auto& s : stalled) {
                n += ended_by_hub(s->socket().native_handle(), 0ms) ? 1 : 0;
            }
            return n;
        };
        EXPECT_TRUE(eventually([&] { return given_way() >= 1; }));
        EXPECT_EQ(given_way(), 1) << "of the eight";
    }
}

TEST_F(TlsTest, SwapsTheServedCertificateWhenTheFilesChange) {
    const auto files = make_certificate(dir, "first");
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto start = std::chrono::system_clock::now();
    Hub::Options o;
    o.tls = files;
    o.now = [now, start] { return start + std::chrono::seconds(now->load()); };
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const auto before = served_fingerprint(hub);
    ASSERT_EQ(before, file_fingerprint(files.certificate));

    const reload::Served served{files, hub.current};
    const reload::Now clock = [now, start] { return start + std::chrono::seconds(now->load()); };
    auto run_check = [&](reload::Reload& r) {
        return asio::co_spawn(hub.io(),
                              reload::check(r, served, clock, hub.workers().get_executor()),
                              asio::use_future)
            .get();
    };
    auto first_stamps = reload::stamps(files);
    ASSERT_TRUE(first_stamps);
    reload::Reload schedule(*first_stamps, clock());

    // A new pair in place of the old; not looked at before the hour is up.
    const auto next = make_certificate(dir, "second");
    fs::rename(next.certificate, files.certificate);
    fs::rename(next.key, files.key);
    *now = 1800;
    EXPECT_EQ(run_check(schedule).outcome, reload::Outcome::NotDue);
    EXPECT_EQ(served_fingerprint(hub), before);

    *now = 3601;
    std::vector<listen::LogLine> lines;
    const auto checked = run_check(schedule);
    reload::log([&](const listen::LogLine& l) { lines.push_back(l); }, checked);
    EXPECT_EQ(checked.outcome, reload::Outcome::Reloaded);
    const auto after = served_fingerprint(hub);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, file_fingerprint(files.certificate));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "TLS certificate reloaded");

    // A key of another certificate: the served pair stays, one warning.
    const auto stray = make_certificate(dir, "stray");
    fs::rename(stray.key, files.key);
    *now = 7300;
    lines.clear();
    const auto failed = run_check(schedule);
    reload::log([&](const listen::LogLine& l) { lines.push_back(l); }, failed);
    EXPECT_EQ(failed.outcome, reload::Outcome::Failed);
    EXPECT_EQ(served_fingerprint(hub), after);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "TLS certificate reload failed; the previous certificate is still served");
    EXPECT_EQ(lines[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"domain", "access"}, {"fault", "key_mismatch"}}));

    // Nothing touched: nothing reloaded, nothing logged.
    *now = 11000;
    const auto unchanged_stamps = reload::stamps(files);
    schedule.store(*unchanged_stamps);
    EXPECT_EQ(run_check(schedule).outcome, reload::Outcome::Unchanged);
}

TEST(ReloadSchedule, FollowsTheHourAndSurvivesAClockSetBack) {
    using namespace std::chrono;
    const auto t0 = system_clock::time_point(seconds(1'700'000'000));
    reload::Reload r({}, t0);
    EXPECT_EQ(r.wait(t0), seconds(3600));
    EXPECT_EQ(r.wait(t0 + seconds(4000)), seconds(0));
    EXPECT_EQ(r.wait(t0 - hours(24)), seconds(3600)) << "clamped after the clock went back";
    EXPECT_FALSE(r.begin(t0 + seconds(3599)));
    EXPECT_TRUE(r.begin(t0 + seconds(3600)));
    EXPECT_EQ(r.deadline(), t0 + seconds(7200));
    const auto back = t0 - hours(24);
    EXPECT_TRUE(r.begin(back)) << "a deadline more than an hour ahead counts as due";
    EXPECT_EQ(r.deadline(), back + seconds(3600));

    reload::Stamps s{{10, nanoseconds(5)}, {20, std::nullopt}};
    reload::Reload q(s, t0);
    EXPECT_FALSE(q.changed(s));
    auto t = s;
    t.key.modified = nanoseconds(1);
    EXPECT_TRUE(q.changed(t)) << "an absent and a present time differ";
    t = s;
    t.certificate.size = 11;
    EXPECT_TRUE(q.changed(t));
}

TEST_F(TlsTest, ReportsEachFaultOfThePair) {
    const auto good = make_certificate(dir, "good");
    const auto other = make_certificate(dir, "other");
    auto write = [&](const std::string& name, const std::string& text) {
        const auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto pem = slurp(good.certificate);
    // Text before the block is allowed; it pads the file to the size wanted.
    auto padded = [&](std::size_t size) {
        return std::string(size - pem.size(), '#') + "\n" + pem;
    };
    const auto exact = write("exact.crt", padded(certificate::max_file_size - 1));
    const auto over = write("over.crt", padded(certificate::max_file_size));
    const auto chain =
        write("chain.crt", pem + slurp(other.certificate) + slurp(other.certificate));

    struct Case {
        std::string name;
        listen::TlsFiles files;
        std::optional<std::string> fault;
    };
    const Case cases[] = {
        {"a pair", good, std::nullopt},
        {"a file of exactly 1 MiB", {exact, good.key}, std::nullopt},
        {"a chain of three", {chain, good.key}, std::nullopt},
        {"a file over 1 MiB", {over, good.key}, "the certificate file is larger than 1 MiB"},
        {"only a key", {good.key, good.key}, "the certificate file holds no PEM certificate"},
        {"a key of another certificate",
         {good.certificate, other.key},
         "the private key does not belong to the certificate"},
        {"no key",
         {good.certificate, good.certificate},
         "the key file holds no valid PEM private key"},
        {"a missing key file",
         {good.certificate, (dir / "absent.key").string()},
         "the key file cannot be read (not found)"},
        {"broken PEM",
         {write("broken.crt", "-----BEGIN CERTIFICATE-----\nAAA\n"), good.key},
         "the certificate file is not valid PEM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = certificate::load(c.files);
        if (!c.fault) {
            ASSERT_TRUE(loaded) << certificate::to_string(loaded.error());
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(certificate::to_string(loaded.error()), *c.fault);
    }
    const auto three = certificate::load({chain, good.key});
    ASSERT_TRUE(three);
    EXPECT_EQ((*three)->chain.size(), 3u);
}

TEST_F(TlsTest, StartUpStopsOnABadPair) {
    const auto good = make_certificate(dir, "good");
    const auto other = make_certificate(dir, "other");
    Hub::Options o;
    o.tls = listen::TlsFiles{good.certificate, other.key};
    Hub hub(std::move(o));
    EXPECT_EQ(hub.error,
              "the TLS certificate cannot be loaded: the private key does not belong to the "
              "certificate");
}

}  // namespace
