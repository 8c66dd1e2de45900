#pragma once

// Certificate pins: the SHA-256 fingerprint of a certificate, the host and
// port a pin is bound to, and the rule that answers a server's certificate
// from a tab's pin.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "web_view/error.hpp"

namespace pelko_desktop::web_view {

class Fingerprint {
  public:
    // 64 hexadecimal digits, or 32 colon-separated pairs, in either case.
    static std::optional<Fingerprint> from_str(std::string_view text);
    static Fingerprint of_certificate(std::string_view der);

    // 64 lower-case hexadecimal digits.
    std::string text() const;

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

  private:
    std::array<std::uint8_t, 32> bytes_{};
};

struct Host {
    enum class Kind { Name, Ip };
    Kind kind = Kind::Name;
    std::string name;                   // Name: lower case, no final dot
    int family = 0;                     // Ip: AF_INET or AF_INET6
    std::array<std::uint8_t, 16> ip{};  // Ip: the address bytes

    // The host text of a parsed address; never fails.
    static Host read(std::string_view text);
    // The host a web engine reports for a certificate challenge.
    static std::optional<Host> of_challenge(std::string_view text);

    friend bool operator==(const Host&, const Host&) = default;
};

enum class OriginError { Unreadable, Scheme, Userinfo, NoHost };

Error error_of(OriginError e);

struct PinnedOrigin {
    Host host;
    std::uint16_t port = 443;

    static std::variant<PinnedOrigin, OriginError> parse(std::string_view text);
    bool holds(std::string_view challenge_host, std::uint16_t challenge_port) const;

    friend bool operator==(const PinnedOrigin&, const PinnedOrigin&) = default;
};

struct Pin {
    PinnedOrigin origin;
    Fingerprint fingerprint;

    friend bool operator==(const Pin&, const Pin&) = default;
};

// ---- the answer to a server's certificate ----

struct Presented {
    std::string_view host;
    long port = 0;
    std::optional<Fingerprint> leaf;
};

enum class Answer { Accept, Refuse, Standard };

struct Untrusted {
    Fingerprint presented;
};
struct Mismatch {
    Fingerprint expected, presented;
};
using Notice = std::variant<Untrusted, Mismatch>;

struct Ruling {
    Answer answer = Answer::Refuse;
    std::optional<Notice> notice;
};

// `trusted` says whether the system trusts the presented chain; it is asked
// at most once, and only for a tab without a pin.
Ruling rule(const std::optional<Pin>& pin, const std::optional<PinnedOrigin>& origin,
            const Presented& presented, const std::function<bool()>& trusted);

}  // namespace pelko_desktop::web_view
