// The handshake's states and the validation of `connect`.

#include "handshake/handshake.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "numbers.hpp"

namespace gateway::handshake {

namespace asio = boost::asio;
using guac_protocol::Instruction;

namespace {

// Handshake takes `select`, then settings with at least one `size`, then `connect`, and answers
// each with a Reply or a Refusal. The size and the JPEG choice stay in the object until connect()
// copies them into an Opening. The helpers turn text into checked values, and a value that fails
// is refused under its argument's name. A refusal, like a successful `connect`, leaves the machine
// Finished, where whatever comes next is refused as Unexpected.
constexpr std::uint64_t max_side = 8192;

std::optional<std::uint32_t> side(const std::string& text) {
    auto v = parse_unsigned(text, max_side);
    if (!v || *v < 1) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

// A literal IPv4 or IPv6 address that can be a device: no unspecified,
// broadcast or multicast address, and no IPv4-mapped IPv6 form.
std::optional<asio::ip::address> device_address(const std::string& text) {
    // c_str() ends at the first NUL for inet_pton, so without this an address followed by a NUL
    // and more text would be read as the address alone.
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::array<unsigned char, 16> raw{};
    if (inet_pton(AF_INET, text.c_str(), raw.data()) == 1) {
        asio::ip::address_v4::bytes_type b{};
        std::memcpy(b.data(), raw.data(), 4);
        const asio::ip::address_v4 v4(b);
        // The mask matches first bytes 224 to 239, the IPv4 multicast range.
        if (v4.is_unspecified() || v4 == asio::ip::address_v4::broadcast() ||
            (b[0] & 0xF0) == 0xE0) {
            return std::nullopt;
        }
        return asio::ip::address(v4);
    }
    if (inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
        asio::ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), raw.data(), 16);
        const asio::ip::address_v6 v6(b);
        if (v6.is_unspecified() || b[0] == 0xFF || v6.is_v4_mapped()) {
            return std::nullopt;
        }
        return asio::ip::address(v6);
    }
    return std::nullopt;
}

// The order is a contract: the client answers by position and connect() reads by position. The
// version comes first, then six values common to both protocols, then the five that
// Rdp::from_values takes. A name added or moved here needs the same change in both.
Instruction args_for(Protocol p) {
    Instruction out{"args",
                    {"VERSION_1_5_0", "hostname", "port", "username", "password", "disable-copy",
                     "disable-paste"}};
    if (p == Protocol::Rdp) {
        for (const char* name :
             {"domain", "security", "ignore-cert", "cert-fingerprints", "resize-method"}) {
            out.args.emplace_back(name);
        }
    }
    return out;
}

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

// "sha256:" (any case) and 32 pairs of hexadecimal digits joined by ":".
std::optional<Pinned> fingerprint(std::string_view text) {
    constexpr std::string_view prefix = "sha256:";
    // The length must be exactly 7 + 95 = 102 characters, which keeps the indexing below in range
    // and rules out a list of several fingerprints.
    if (text.size() != prefix.size() + 32 * 3 - 1) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return std::nullopt;
        }
    }
    Pinned out{};
    std::string_view rest = text.substr(prefix.size());
    for (std::size_t k = 0; k < 32; ++k) {
        auto hi = hex_digit(rest[k * 3]);
        auto lo = hex_digit(rest[k * 3 + 1]);
        if (!hi || !lo) {
            return std::nullopt;
        }
        // The last pair has no colon after it; for k = 31 this index would be 95, one past the end
        // of `rest`.
        if (k < 31 && rest[k * 3 + 2] != ':') {
            return std::nullopt;
        }
        // The first digit is the high half: "aF" gives 10 << 4 | 15 = 0xAF.
        out[k] = static_cast<std::uint8_t>(*hi << 4 | *lo);
    }
    return out;
}

}  // namespace

namespace opening {

// An empty text is a success that holds none, so the caller can tell a value left blank from one
// that is too long.
std::expected<std::optional<Secret>, SecretError> secret(std::string_view text) {
    if (text.empty()) {
        return std::optional<Secret>();
    }
    if (text.size() > max_secret_bytes) {
        return std::unexpected(SecretError::TooLong);
    }
    return std::optional<Secret>(std::in_place, text);
}

}  // namespace opening

std::expected<Rdp, Refusal> Rdp::from_values(std::span<const std::string> values) {
    if (values.size() != 5) {
        return std::unexpected(bad_value("connect"));
    }
    Rdp rdp;
    const std::string& domain = values[0];
    if (domain.size() > 255) {
        return std::unexpected(bad_value("domain"));
    }
    if (!domain.empty()) {
        rdp.domain = domain;
    }
    const std::string& security = values[1];
    if (security == "tls") {
        // A blank value falls in with NLA, the same as the default in Rdp.
        rdp.security = SecurityOffer::Tls;
    } else if (security == "nla" || security == "nla-ext" || security.empty()) {
        rdp.security = SecurityOffer::Nla;
    } else if (security == "any") {
        // These names are recognised but not served, so they are reported as Unsupported and not
        // as a bad value.
        rdp.security = SecurityOffer::Any;
    } else if (security == "rdp" || security == "vmconnect") {
        return std::unexpected(Refusal{RefusalKind::Unsupported, {}});
    } else {
        return std::unexpected(bad_value("security"));
    }
    const std::string& fingerprints = values[3];
    // A fingerprint wins over ignore-cert: with both given, only the pinned certificate is
    // accepted. With neither, the connect is refused, so the AnyCertificate default of Rdp is not
    // returned unless the client asked for it.
    if (!fingerprints.empty()) {
        auto pinned = fingerprint(fingerprints);
        if (!pinned) {
            return std::unexpected(bad_value("cert-fingerprints"));
        }
        rdp.certificate = *pinned;
    } else if (values[2] == "true") {
        rdp.certificate = AnyCertificate{};
    } else {
        return std::unexpected(bad_value("cert-fingerprints"));
    }
    // Any other text, blank included, means no resizing and is not an error.
    rdp.display_update = values[4] == "display-update";
    return rdp;
}

std::expected<Reply, Refusal> Handshake::on_instruction(const Instruction& in) {
    const State was = state_;
    // Finished is set before anything is checked, so each early return below ends the handshake. A
    // branch that lets it go on has to set state_ again.
    state_ = State::Finished;
    switch (was) {
        case State::Start: {
            if (in.opcode != "select") {
                return std::unexpected(Refusal{RefusalKind::SelectExpected, {}});
            }
            if (in.args.empty() || (in.args[0] != "rdp" && in.args[0] != "vnc")) {
                return std::unexpected(Refusal{RefusalKind::ProtocolNotServed, {}});
            }
            protocol_ = in.args[0] == "rdp" ? Protocol::Rdp : Protocol::Vnc;
            jpeg_ = false;
            state_ = State::Chosen;
            return Reply(args_for(protocol_));
        }
        case State::Chosen:
        case State::Sized: {
            const std::string& op = in.opcode;
            if (op == "nop" || op == "name" || op == "audio" || op == "video" || op == "timezone") {
                // Going back to `was` and not to Chosen keeps a size that was already given.
                state_ = was;
                return Reply(NothingToSend{});
            }
            if (op == "size") {
                if (in.args.size() < 2) {
                    return std::unexpected(bad_value("size"));
                }
                auto w = side(in.args[0]);
                auto h = side(in.args[1]);
                if (!w || !h) {
                    return std::unexpected(bad_value("size"));
                }
                // Stored only once both sides are valid. A later `size` replaces these.
                width_ = *w;
                height_ = *h;
                state_ = State::Sized;
                return Reply(NothingToSend{});
            }
            if (op == "image") {
                // The last `image` decides: a list without image/jpeg turns JPEG off again.
                jpeg_ = false;
                for (const auto& a : in.args) {
                    if (a == "image/jpeg") {
                        jpeg_ = true;
                    }
                }
                state_ = was;
                return Reply(NothingToSend{});
            }
            if (op == "connect") {
                if (was == State::Chosen) {
                    return std::unexpected(Refusal{RefusalKind::ConnectBeforeSize, {}});
                }
                return connect(in);
            }
            return std::unexpected(Refusal{RefusalKind::Unexpected, {}});
        }
        case State::Finished:
            break;
    }
    return std::unexpected(Refusal{RefusalKind::Unexpected, {}});
}

// Fills a heap-allocated Opening and hands it over only when every value has passed; a refusal on
// the way destroys it with the secrets already stored.
std::expected<Reply, Refusal> Handshake::connect(const Instruction& in) {
    // The first value is the version the client echoes; it is not read.
    if (in.args.size() < 7) {
        return std::unexpected(bad_value("connect"));
    }
    // With the version skipped, values[0] is the hostname, and at least six values are left.
    const std::span<const std::string> values(in.args.data() + 1, in.args.size() - 1);
    auto opening = std::make_unique<Opening>();
    if (protocol_ == Protocol::Vnc) {
        // VNC takes exactly these six, so seven arguments in all.
        if (values.size() != 6) {
            return std::unexpected(bad_value("connect"));
        }
    } else {
        // The six common values are known to be there, so the subspan is valid, if perhaps empty.
        // from_values wants exactly five more, which makes twelve arguments for RDP.
        auto rdp = Rdp::from_values(values.subspan(6));
        if (!rdp) {
            return std::unexpected(rdp.error());
        }
        opening->rdp = std::move(*rdp);
    }
    auto host = device_address(values[0]);
    if (!host) {
        return std::unexpected(bad_value("hostname"));
    }
    auto port = parse_unsigned(values[1], 65535);
    // The parse limit keeps the cast to 16 bits below from losing anything; zero has to be turned
    // away separately.
    if (!port || *port == 0) {
        return std::unexpected(bad_value("port"));
    }
    opening->address = asio::ip::tcp::endpoint(*host, static_cast<std::uint16_t>(*port));
    auto username = opening::secret(values[2]);
    if (!username) {
        return std::unexpected(bad_value("username"));
    }
    opening->username = std::move(*username);
    auto password = opening::secret(values[3]);
    if (!password) {
        return std::unexpected(bad_value("password"));
    }
    opening->password = std::move(*password);
    // The sense flips here: the wire says disable, the Opening says allow. Only the exact text
    // "true" turns a direction off.
    opening->copy = values[4] != "true";
    opening->paste = values[5] != "true";
    opening->width = width_;
    opening->height = height_;
    opening->jpeg = jpeg_;
    return Reply(std::move(opening));
}

// Only the status varies, sent as decimal text: 513 goes out as "513".
Instruction error(std::uint16_t status) {
    return Instruction{"error", {std::string(error_message), std::to_string(status)}};
}

Instruction ready(std::string_view connection_id) {
    return Instruction{"ready", {connection_id}};
}

}  // namespace gateway::handshake
