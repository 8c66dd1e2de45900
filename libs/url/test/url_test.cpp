// What node cannot show: the origin with its port always written, as the
// check rules compare it, and why an address is refused.

#include "url/url.hpp"

#include <gtest/gtest.h>

namespace {

std::optional<std::string> origin_text(std::string_view text) {
    auto u = url::parse(text);
    if (!u) {
        return std::nullopt;
    }
    auto o = url::origin(*u);
    if (!o) {
        return std::nullopt;
    }
    return url::serialize(*o);
}

TEST(UrlOrigin, WritesTheDefaultPortOut) {
    struct Case {
        const char* text;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"HTTPS://Example.COM:443/a", "https://example.com:443"},
        {"https://example.com", "https://example.com:443"},
        {"https://example.com:8443/x?y#z", "https://example.com:8443"},
        {"http://user:pass@Example.com/", "http://example.com:80"},
        {"http://example.com:0080/", "http://example.com:80"},
        {"ws://example.com/", "ws://example.com:80"},
        {"wss://example.com/", "wss://example.com:443"},
        {"ftp://example.com/", "ftp://example.com:21"},
        {"https://[0:0::1]/", "https://[::1]:443"},
        {"http://0x7f.1/", "http://127.0.0.1:80"},
        {"https://\xe2\x98\x95.example/", "https://xn--53h.example:443"},
        {"file:///etc/hosts", std::nullopt},
        {"foo://example.com:8/", std::nullopt},
        {"data:,x", std::nullopt},
        {"example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_text(c.text), c.origin) << c.text;
    }
}

TEST(UrlOrigin, SameOriginDespitePathCaseAndDefaultPort) {
    auto a = url::parse("https://Host.example/a");
    auto b = url::parse("https://host.example:443/b?c");
    auto c = url::parse("http://host.example/a");
    auto d = url::parse("https://host.example:8443/a");
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(url::origin(*a), url::origin(*b));
    EXPECT_NE(url::origin(*a), url::origin(*c));
    EXPECT_NE(url::origin(*a), url::origin(*d));
}

TEST(UrlParse, NamesWhyAnAddressIsRefused) {
    struct Case {
        const char* text;
        url::ErrorKind kind;
    };
    using K = url::ErrorKind;
    const Case cases[] = {
        {"example.com", K::MissingScheme},
        {"", K::MissingScheme},
        {"http://", K::MissingHost},
        {"http://user@/", K::MissingHost},
        {"http://:80/", K::MissingHost},
        {"http://example.com:65536/", K::InvalidPort},
        {"http://example.com:8a/", K::InvalidPort},
        {"http://1.2.3.256/", K::InvalidIpv4},
        {"http://0x100000000/", K::InvalidIpv4},
        {"http://[::1/", K::InvalidIpv6},
        {"http://[1::2::3]/", K::InvalidIpv6},
        {"http://exa mple.com/", K::ForbiddenHost},
        {"http://ex%2Fample.com/", K::ForbiddenHost},
        {"foo://ex ample/", K::ForbiddenHost},
        {"http://xn--a/", K::InvalidDomain},
        {"http://1\xd7\x90.example/", K::InvalidDomain},
        {"http://a\xd8\xa7.example/", K::InvalidDomain},
        {"http://\xff/", K::InvalidUtf8},
    };
    for (const auto& c : cases) {
        auto result = url::parse(c.text);
        ASSERT_FALSE(result) << c.text << " read as " << result->href();
        EXPECT_EQ(result.error().kind, c.kind) << c.text << ": " << url::describe(result.error());
    }
}

}  // namespace
