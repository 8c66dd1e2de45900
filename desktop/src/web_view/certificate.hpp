#pragma once

// Reading the certificate a site presents: one TLS handshake that accepts
// any chain (the handshake's signatures are still checked against the
// leaf's key), and the leaf's fingerprint; and the gate's connection to a
// site, judged by what it presented and kept to relay over.

#include <openssl/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "web_view/trust.hpp"

namespace pelko_desktop::web_view {

inline constexpr auto certificate_limit = std::chrono::seconds(10);

// Blocking: resolution, connection and handshake within the limit in all.
std::expected<Fingerprint, Error> read_leaf(const PinnedOrigin& origin,
                                            std::chrono::milliseconds limit);

// What a site presents, and whether the system's default store trusts it
// for that host.
struct Site {
    Fingerprint leaf;
    std::string der;
    bool trusted = false;
};

// A TLS connection to a site, made once (one name resolution, one
// handshake): what the site presented, judged against the system's store,
// and the connection itself, non-blocking, closed with the object.
class SiteConnection {
  public:
    SiteConnection(Site site, std::string protocol, SSL* ssl, int fd);
    SiteConnection(SiteConnection&& other) noexcept;
    SiteConnection& operator=(SiteConnection&&) = delete;
    ~SiteConnection();

    const Site& site() const { return site_; }
    // The application protocol the site chose (ALPN), empty for none.
    const std::string& protocol() const { return protocol_; }
    SSL* ssl() const { return ssl_.get(); }
    int fd() const { return fd_; }

  private:
    struct Free {
        void operator()(SSL* ssl) const;
    };
    Site site_;
    std::string protocol_;
    std::unique_ptr<SSL, Free> ssl_;
    int fd_ = -1;
};

// Blocking, within the limit in all. `protocols` is the ALPN list to offer
// in its wire form (each name after its length byte), empty for none.
std::expected<SiteConnection, Error> connect_site(const PinnedOrigin& origin,
                                                  std::chrono::milliseconds limit,
                                                  const std::string& protocols);

}  // namespace pelko_desktop::web_view
