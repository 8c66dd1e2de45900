/*
 * Checks which addresses the hub agrees to listen on, with and without TLS, and what the error
 * texts say. The first two tests only classify addresses and open no socket; the last binds real
 * loopback ports twice to provoke a conflict.
 */
#include "fleet/access/listen/bind.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
namespace listen = hub::fleet::access::listen;
using Kind = listen::Error::Kind;

// An empty `refusal` means the address is accepted. A refused case must also set `shown`, because
// the test builds a std::string from it and a null pointer there is undefined.
struct Case {
    const char* address;
    bool tls;
    std::optional<Kind> refusal;
    const char* shown = nullptr;  // the address the text names, when refused
};

TEST(CheckBind, ClassifiesListenAddresses) {
    const Case cases[] = {
        {"127.0.0.1", false, std::nullopt},
        {"127.0.0.2", false, std::nullopt},
        {"::1", false, std::nullopt},
        {"::ffff:127.0.0.1", false, std::nullopt},
        {"::ffff:10.1.2.3", false, Kind::PlainNotLoopback, "10.1.2.3"},
        {"0.0.0.0", true, Kind::Unspecified, "0.0.0.0"},
        {"::", true, Kind::Unspecified, "::"},
        {"100.64.0.1", true, std::nullopt},
        {"100.127.255.255", true, std::nullopt},
        {"100.128.0.1", true, Kind::Public, "100.128.0.1"},
        {"172.31.255.255", true, std::nullopt},
        {"172.32.0.1", true, Kind::Public, "172.32.0.1"},
        {"192.168.1.5", true, std::nullopt},
        {"192.168.1.5", false, Kind::PlainNotLoopback, "192.168.1.5"},
        {"192.169.0.1", true, Kind::Public, "192.169.0.1"},
        {"10.0.0.1", true, std::nullopt},
        {"fd12::1", true, std::nullopt},
        {"fc00::1", true, std::nullopt},
        {"fe80::1", true, Kind::Public, "fe80::1"},
        {"2001:db8::1", true, Kind::Public, "2001:db8::1"},
        {"169.254.1.1", true, Kind::Public, "169.254.1.1"},
        {"0.1.2.3", true, Kind::Public, "0.1.2.3"},
        {"8.8.8.8", true, Kind::Public, "8.8.8.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto result = listen::bind::check_bind(asio::ip::make_address(c.address), c.tls);
        if (!c.refusal) {
            EXPECT_TRUE(result.has_value());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.refusal);
        const auto text = listen::to_string(result.error());
        // The two forms cover the different error texts. The characters on both sides are part of
        // the search so that a short address such as "::" cannot match inside a longer one.
        const bool named = text.find("=" + std::string(c.shown) + " ") != std::string::npos ||
                           text.find("on " + std::string(c.shown) + ";") != std::string::npos;
        EXPECT_TRUE(named) << text;
    }
}

TEST(CheckBind, PlainRefusalNamesTheSettings) {
    const auto result = listen::bind::check_bind(asio::ip::make_address("::ffff:10.1.2.3"), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(listen::to_string(result.error()),
              "PELKO_TLS_CERT_FILE and PELKO_TLS_KEY_FILE must be set to listen on 10.1.2.3; "
              "plain HTTP is only for loopback");
}

TEST(Bind, ReportsAPortInUseWithAddressAndKind) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed one. `first`
    // has to stay open, since it is what makes the second bind fail.
    auto first = listen::bind::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(first);
    const auto taken = first->local_endpoint();
    auto second = listen::bind::bind(io.get_executor(), taken);
    ASSERT_FALSE(second);
    EXPECT_EQ(listen::to_string(second.error()),
              "cannot listen on 127.0.0.1:" + std::to_string(taken.port()) + " (address in use)");

    // The same conflict over IPv6, where the text must put the address in brackets to keep its
    // colons apart from the port.
    auto v6 = listen::bind::bind(io.get_executor(), {asio::ip::make_address("::1"), 0});
    ASSERT_TRUE(v6);
    auto v6_again = listen::bind::bind(io.get_executor(), v6->local_endpoint());
    ASSERT_FALSE(v6_again);
    EXPECT_EQ(listen::to_string(v6_again.error()),
              "cannot listen on [::1]:" + std::to_string(v6->local_endpoint().port()) +
                  " (address in use)");
}

}  // namespace
