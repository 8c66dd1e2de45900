#pragma once

// The gate's side of the web engine's TLS connection to a judged origin: a
// certificate of the gate's own for each device context, the engine's
// handshake held after its hello until the site's connection is judged and
// then completed under that certificate, and the relay between the
// engine's session and the site's.

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "web_view/certificate.hpp"

namespace pelko_desktop::web_view {

// A P-256 key made for this run and a self-signed certificate of it. Only
// the gate holds the key, so a context told to accept the certificate
// accepts the gate's own session and nothing a site could present.
class Identity {
  public:
    static std::shared_ptr<const Identity> make();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity();

    // The certificate in DER.
    const std::string& der() const { return der_; }

  private:
    Identity() = default;
    friend class EngineSession;
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    std::string der_;
};

class EngineSession {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Reads the engine's hello on fd, which is non-blocking from here on;
    // nothing when none came before the deadline or it was not TLS.
    static std::optional<EngineSession> greet(int fd, std::shared_ptr<const Identity> identity,
                                              Deadline deadline);
    EngineSession(EngineSession&&) noexcept;
    EngineSession& operator=(EngineSession&&) = delete;
    ~EngineSession();

    // The application protocols the engine offered (ALPN), in their wire
    // form; empty for none.
    const std::string& offered() const;
    // Completes the handshake under the gate's certificate, choosing
    // `protocol` (one the engine offered, or empty for none).
    bool finish(const std::string& protocol, Deadline deadline);

    // Moves what each side sends to the other until both have ended or
    // either fails.
    void relay(SiteConnection& site);

  private:
    struct Held;
    explicit EngineSession(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

}  // namespace pelko_desktop::web_view
