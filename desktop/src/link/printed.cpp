// What the link agent prints and what the operator pastes: the device
// form's ready and port lines, the path reply of its control verb, the
// invite check and the fingerprint line of a join.

#include <arpa/inet.h>

#include <cmath>

#include "json/read.hpp"
#include "link/link.hpp"

namespace pelko_desktop::link {
namespace {

// Turns untrusted text into typed values: the scanners look for fixed phrases, cut out the one
// value that matters and check it strictly before handing it on. They share no state and can be
// called in any order; text that does not fit gives an empty optional, or BadInvite for an invite.
// Device lines pass through loopback_port and port_number, so a ready line is reported only with a
// usable local port. The character tests and bounds declared first are what the public functions
// rely on.
constexpr std::string_view ready_message = "msg=\"the device link is ready\"";
constexpr std::string_view port_taken = "address already in use";
constexpr std::string_view invite_prefix = "pelko-invite.1.";
// The prefix alone is 15 bytes, so the lower bound of 16 demands at least one character after it.
// Both bounds are inclusive and count the text after trimming.
constexpr std::size_t invite_least = 16, invite_most = 4096;
constexpr std::string_view joined_prefix =
    "This device has joined the hub. Its key fingerprint is ";
// Bounds on the whole line, not on the digits. The prefix takes 55 bytes and the closing full stop
// one, so 64 to 120 leaves 8 to 64 hex digits.
constexpr std::size_t joined_least = 64, joined_most = 120;

// Space, tab, line feed, form feed and carriage return; not vertical tab.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::uint32_t> port_number(std::string_view digits) {
    // Five digits at most keep the sum below 100000, so the 32-bit value cannot overflow. Leading
    // zeros within that length are accepted: "00080" gives 80.
    if (digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // 65535 passes and 65536 does not, which is what lets loopback_port narrow the result to 16
    // bits.
    if (value > 65535) {
        return std::nullopt;
    }
    return value;
}

// "127.0.0.1:PORT" or "[::1]:PORT" with a loopback address and a port
// other than 0.
std::optional<std::uint16_t> loopback_port(std::string_view address) {
    std::string host;
    std::string_view port;
    bool v6 = false;
    if (address.starts_with('[')) {
        // For "[::1]:80" the bracket closes at 4, the colon stands at 5, the host is "::1" and the
        // port "80". A bare "[::1]" ends at the bracket and is refused before the index is read.
        const auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() ||
            address[close + 1] != ':') {
            return std::nullopt;
        }
        host = std::string(address.substr(1, close - 1));
        port = address.substr(close + 2);
        v6 = true;
    } else {
        // An IPv6 address without brackets also lands here: "::1:80" splits into "::1" and "80",
        // and the IPv4 parse below then refuses the host.
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = std::string(address.substr(0, colon));
        port = address.substr(colon + 1);
    }
    const auto number = port_number(port);
    if (!number || *number == 0) {
        return std::nullopt;
    }
    if (v6) {
        in6_addr a{};
        if (::inet_pton(AF_INET6, host.c_str(), &a) != 1 || !IN6_IS_ADDR_LOOPBACK(&a)) {
            return std::nullopt;
        }
    } else {
        in_addr a{};
        // inet_pton takes numeric addresses only, so "localhost" fails. The address arrives in
        // network order; after ntohl the top byte is the first number, so the whole 127.x.x.x
        // range counts as loopback.
        if (::inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(*number);
}

}  // namespace

std::optional<std::variant<ReadyLine, PortTakenLine>> device_line(std::string_view text) {
    // Tested first, so a text holding both phrases is reported as a taken port.
    if (text.find(port_taken) != std::string_view::npos) {
        return PortTakenLine{};
    }
    // The phrase contains blanks, so it is sought in the whole text and not in the pieces cut
    // below.
    if (text.find(ready_message) == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) {
            ++i;
        }
        std::size_t end = i;
        while (end < text.size() && !blank(text[end])) {
            ++end;
        }
        const std::string_view piece = text.substr(i, end - i);
        if (piece.starts_with("local=")) {
            std::string_view address = piece.substr(6);
            while (address.starts_with('"')) {
                address.remove_prefix(1);
            }
            while (address.ends_with('"')) {
                address.remove_suffix(1);
            }
            if (auto port = loopback_port(address)) {
                return ReadyLine{*port};
            }
            return std::nullopt;
        }
        i = end;
    }
    return std::nullopt;
}

std::optional<Path> link_path(std::string_view bytes) {
    auto value = json::parse(bytes);
    const json::Object* object = value ? value->if_object() : nullptr;
    if (object == nullptr) {
        return std::nullopt;
    }
    const json::Value* role = object->find("role");
    const json::Value* path = object->find("path");
    const json::Value* latency = object->find("latencyMs");
    if (role == nullptr || path == nullptr || latency == nullptr) {
        return std::nullopt;
    }
    const std::string* role_text = role->if_string();
    const std::string* path_text = path->if_string();
    const json::Number* number = latency->if_number();
    if (role_text == nullptr || *role_text != "device" || path_text == nullptr ||
        number == nullptr) {
        return std::nullopt;
    }
    if (*path_text != "none" && *path_text != "relayed" && *path_text != "direct") {
        return std::nullopt;
    }
    const double ms = number->to_double();
    // The sign test catches negative zero, which compares equal to zero and would pass the test
    // before it.
    if (!std::isfinite(ms) || ms < 0 || std::signbit(ms)) {
        return std::nullopt;
    }
    return Path{*path_text, ms};
}

std::expected<Wiped, Error> invite(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    if (text.size() < invite_least || text.size() > invite_most ||
        !text.starts_with(invite_prefix)) {
        return std::unexpected(Error::BadInvite);
    }
    // No blank is in this alphabet, so a line feed inside the text is refused and the line feed
    // appended below is the only one: the result is exactly one line.
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return std::unexpected(Error::BadInvite);
        }
    }
    Wiped line;
    line.append(text.data(), text.size());
    line.append("\n", 1);
    return line;
}

std::optional<std::string> fingerprint(std::string_view text) {
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // The rest is cut off before the line is judged, so the continue below moves on. A last
        // line without a line feed leaves the rest empty and ends the loop.
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(joined_prefix)) {
            continue;
        }
        // The first line with the prefix is final: if it is malformed, later lines are not tried.
        if (!line.ends_with('.') || line.size() < joined_least || line.size() > joined_most) {
            return std::nullopt;
        }
        const std::string_view digits =
            line.substr(joined_prefix.size(), line.size() - joined_prefix.size() - 1);
        for (char c : digits) {
            if (!hex(c)) {
                return std::nullopt;
            }
        }
        return std::string(digits);
    }
    return std::nullopt;
}

}  // namespace pelko_desktop::link
