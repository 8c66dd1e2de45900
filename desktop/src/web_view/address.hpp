#pragma once

// The checked address of a tab, the navigation test, and the trust setting
// a tab keeps from its address and its pin.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "web_view/trust.hpp"

namespace pelko_desktop::web_view {

inline constexpr std::size_t longest_address = 8192;

// An http or https address with a host and no user information, from a
// text of at most 8192 bytes.
class WebUrl {
  public:
    static std::expected<WebUrl, Error> parse(std::string_view text);

    const url::Url& url() const { return url_; }
    std::string serialization() const { return url_.href(); }

  private:
    explicit WebUrl(url::Url u) : url_(std::move(u)) {}
    url::Url url_;
};

// http always; https when the platform can pin; nothing else.
bool may_load(const url::Url& target, bool pinning);

// Whether the target is of the tab's own origin: its scheme, host and port.
bool own_origin(const WebUrl& address, const url::Url& target);

// Whether a tab of the address may open a connection to the host (as the
// engine names it) and port, with TLS or without: anywhere but its own
// host under another origin, another port or the other scheme, where the
// cookies of its store, which know neither, would go as well and whence
// they could be set for it.
bool may_connect(const WebUrl& address, std::string_view host, std::uint16_t port, bool tls);

struct Embedding {
    enum class Kind { Plain, Secure };
    Kind kind = Kind::Plain;
    std::optional<PinnedOrigin> origin;  // Secure
    std::optional<Pin> pin;              // Secure, once pinned
};

std::expected<Embedding, Error> embedding(const WebUrl& address,
                                          const std::optional<Fingerprint>& pin, bool pinning);

}  // namespace pelko_desktop::web_view
