// URLs as browsers read them: the input is read as an absolute URL and as a
// reference against a base. A URL that reads serializes to a text that reads
// back to the same URL; its host and origin do the same; a text that is not
// UTF-8 is refused as such.

#include <string>

#include "support/check.hpp"
#include "url/url.hpp"

namespace {

using pelko::fuzz::require;

const url::Url& base() {
    static const url::Url b = *url::parse("https://op:pw@hub.example.com:8443/a/b/c?q=1#top");
    return b;
}

void round_trip(const url::Url& u, std::string_view from) {
    const std::string href = u.href();
    const auto again = url::parse(href);
    require(again.has_value(), "a URL's text reads back", std::string(from) + " -> " + href);
    require(*again == u, "a URL's text reads back to the same URL",
            std::string(from) + " -> " + href + " -> " + again->href());
    require(again->href() == href, "a URL's text is stable", href);
    if (u.host && u.host->kind != url::HostKind::Empty) {
        const auto host = url::parse_host(url::serialize(*u.host), !u.special());
        require(host && *host == *u.host, "a host's text reads back to the same host",
                url::serialize(*u.host));
    }
    if (auto o = url::origin(u)) {
        // A blob URL's origin is the origin of the URL inside it.
        require(u.scheme == "blob" || (o->scheme == u.scheme && o->host == *u.host),
                "an origin is its URL's", url::serialize(*o));
        require(u.browser_origin() != "null", "a URL with an origin shows it", href);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = pelko::fuzz::text(data, size);
    const bool utf8 = pelko::fuzz::utf8(text);
    for (const url::Url* against : {static_cast<const url::Url*>(nullptr), &base()}) {
        auto u = url::parse(text, against);
        if (!u) {
            require(utf8 || u.error().kind == url::ErrorKind::InvalidUtf8,
                    "a text that is not UTF-8 is refused as such",
                    std::string(url::display(u.error().kind)));
            continue;
        }
        require(utf8, "only UTF-8 is read", text);
        round_trip(*u, text);
    }
    return 0;
}
