// Which hub addresses the command line accepts, and their text.

#include "hub/origin.hpp"

#include <gtest/gtest.h>

namespace cli::hub {
namespace {

TEST(Origin, AcceptsHttpsAndLoopbackHttp) {
    struct Case {
        std::string_view in;
        std::string_view text;
    } cases[] = {
        {"https://HUB.Example.LAN:443/", "https://hub.example.lan"},
        {"  https://hub.lan:8443 \n", "https://hub.lan:8443"},
        {"http://localhost", "http://localhost"},
        {"http://localhost:8443/", "http://localhost:8443"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"https://10.0.0.1", "https://10.0.0.1"},
        {"https://build_01.hub-2.lan", "https://build_01.hub-2.lan"},
        {"https://B\u00fccher.lan", "https://xn--bcher-kva.lan"},
        // Without a scheme, https, as the desktop takes it.
        {"hub.lan", "https://hub.lan"},
        {"127.0.0.1:55023", "https://127.0.0.1:55023"},
        {" [::1]:9000 ", "https://[::1]:9000"},
    };
    for (const Case& c : cases) {
        auto o = Origin::parse(c.in);
        // Stops the test at a refused address, because the next line reads the origin out of the
        // result.
        ASSERT_TRUE(o) << c.in;
        EXPECT_EQ(o->as_text(), c.text);
    }
}

// The reason counts as much as the refusal. "hub.lan/api" has no scheme and still fails for its
// path, not as not_url, and http fails for hub.lan though the test above accepts it for localhost.
// An empty query or fragment, a bare "?" or "#", is refused like a full one.
TEST(Origin, RefusesOtherShapes) {
    struct Case {
        std::string_view in;
        OriginRefusal why;
    } cases[] = {
        {"", OriginRefusal::not_url},
        {"hub.lan/api", OriginRefusal::wrong_shape},
        {"me@hub.lan", OriginRefusal::wrong_shape},
        {"http://hub.lan", OriginRefusal::scheme_not_allowed},
        {"ftp://hub.lan", OriginRefusal::scheme_not_allowed},
        {"ssh://hub.lan", OriginRefusal::scheme_not_allowed},
        {"mailto:a@b", OriginRefusal::wrong_shape},
        {"https://hub.lan/api", OriginRefusal::wrong_shape},
        {"https://hub.lan/?", OriginRefusal::wrong_shape},
        {"https://hub.lan#", OriginRefusal::wrong_shape},
        {"https://me@hub.lan", OriginRefusal::wrong_shape},
        {"https://me:pw@hub.lan", OriginRefusal::wrong_shape},
        // Hosts the URL Standard allows that a shell would read, pasted.
        {"https://x;{touch,pwned};y.lan", OriginRefusal::host_not_a_name},
        {"https://x$(id).lan", OriginRefusal::host_not_a_name},
        {"https://x`id`.lan", OriginRefusal::host_not_a_name},
        {"https://it's.lan", OriginRefusal::host_not_a_name},
        {"https://a&b.lan:8443", OriginRefusal::host_not_a_name},
        {"https://*.lan", OriginRefusal::host_not_a_name},
        {"https://a=b!c.lan", OriginRefusal::host_not_a_name},
    };
    for (const Case& c : cases) {
        auto o = Origin::parse(c.in);
        // An accepted address ends the test here, since error() may only be read from a result
        // without a value.
        ASSERT_FALSE(o) << c.in;
        EXPECT_EQ(o.error(), c.why) << c.in;
    }
}

}  // namespace
}  // namespace cli::hub
