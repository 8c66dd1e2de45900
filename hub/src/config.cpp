/*
 * Turns the process environment into one checked Config, or into the first error met.
 * process_environment copies the raw entries, collect_env keeps those in valid UTF-8, and from_env
 * reads the resulting map setting by setting, using the small parsers for text, addresses, ports
 * and origins. It checks the form of paths and hosts but opens and resolves nothing. Order
 * matters: the parsed listen address decides whether link mode is allowed, and link mode then
 * decides the permitted networks and the control socket. to_string words every error, while shown
 * words only those whose printed parts have been checked.
 */
#include "config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace hub::config {

namespace {

// An Error keeps its variable name as a view, so names passed to it need static storage, as these
// constants have.
constexpr std::string_view kListen = "PELKO_LISTEN";
constexpr std::string_view kTlsCert = "PELKO_TLS_CERT_FILE";
constexpr std::string_view kTlsKey = "PELKO_TLS_KEY_FILE";
constexpr std::string_view kDatabaseUrlFile = "PELKO_DATABASE_URL_FILE";
constexpr std::string_view kKeyFile = "PELKO_KEY_FILE";
constexpr std::string_view kGateway = "PELKO_GATEWAY";
constexpr std::string_view kGatewayDriveRoot = "PELKO_GATEWAY_DRIVE_ROOT";
constexpr std::string_view kGatewaySecretFile = "PELKO_GATEWAY_SECRET_FILE";
constexpr std::string_view kTailscale = "PELKO_TAILSCALE_LOCALAPI";
constexpr std::string_view kVpnBroker = "PELKO_VPN_BROKER";
constexpr std::string_view kPermitted = "PELKO_PERMITTED_NETWORKS";
constexpr std::string_view kLinkSocket = "PELKO_LINK_SOCKET";
constexpr std::string_view kLinkControl = "PELKO_LINK_CONTROL";
constexpr std::string_view kStartedBy = "PELKO_STARTED_BY";
constexpr std::string_view kRelayCommand = "PELKO_RELAY_COMMAND";
// A command line to show, not a text to store.
constexpr std::size_t kLongestRelayCommand = 1024;
constexpr std::string_view kProbeDeny = "PELKO_PROBE_DENY";
constexpr std::string_view kLog = "PELKO_LOG";
constexpr std::string_view kPublicOrigin = "PELKO_PUBLIC_ORIGIN";
constexpr std::string_view kGithubApiOrigin = "PELKO_GITHUB_API_ORIGIN";
constexpr std::string_view kGithubWebOrigin = "PELKO_GITHUB_WEB_ORIGIN";
constexpr std::string_view kWebRoot = "PELKO_WEB_ROOT";
constexpr std::string_view kEndpoint = "PELKO_RELEASES_ENDPOINT";
constexpr std::string_view kBucket = "PELKO_RELEASES_BUCKET";
constexpr std::string_view kPublicBase = "PELKO_RELEASES_PUBLIC_BASE";
constexpr std::string_view kAccessKeyIdFile = "PELKO_RELEASES_ACCESS_KEY_ID_FILE";
constexpr std::string_view kSecretAccessKeyFile = "PELKO_RELEASES_SECRET_ACCESS_KEY_FILE";
constexpr std::string_view kUpdaterPublicKey = "PELKO_UPDATER_PUBLIC_KEY";
constexpr std::string_view kUpdaterKeyFile = "PELKO_UPDATER_KEY_FILE";
constexpr std::string_view kUpdaterKeyPasswordFile = "PELKO_UPDATER_KEY_PASSWORD_FILE";

// The reasons also serve as identifiers: shown compares an error's reason with kReasonExtra and
// kReasonHttp. Each text must therefore stay distinct from the others.
constexpr std::string_view kReasonScheme = "the scheme must be https";
constexpr std::string_view kReasonExtra =
    "it must have no userinfo, path, query, fragment or trailing slash";
constexpr std::string_view kReasonV6Open = "the IPv6 host is not closed";
constexpr std::string_view kReasonV6Junk = "junk after the IPv6 host";
constexpr std::string_view kReasonV6Mapped =
    "an IPv4-mapped or IPv4-compatible IPv6 host is not accepted";
constexpr std::string_view kReasonV6Invalid = "the IPv6 host is invalid";
constexpr std::string_view kReasonV6Form = "the IPv6 host must be in its shortest lowercase form";
constexpr std::string_view kReasonHostLong = "the host is longer than 253 bytes";
constexpr std::string_view kReasonHostChars =
    "the host must be lowercase letters, digits, hyphens and dots";
constexpr std::string_view kReasonNumeric = "a numeric host must be a dotted-quad IPv4 address";
constexpr std::string_view kReasonHttp = "http is allowed only for a loopback host";
constexpr std::string_view kReasonDefaultPort =
    "the port is the scheme default and must be left out";
constexpr std::string_view kReasonDomain = "the host must be a domain name";
constexpr std::string_view kReasonPort =
    "the port must be a number from 1 to 65535 without leading zeros";

// One code point decoded from the front of `s`: the value and the bytes it
// took, or the length of the longest valid prefix (at least 1) as a failure.
struct Decoded {
    bool ok;
    // Zero on failure, which is also a valid code point, so `ok` must be read first.
    char32_t cp;
    std::size_t length;
};

// Expects at least one byte, as the first is read at once. The first byte fixes the length and the
// range allowed for the second, which is where overlong forms and surrogates are excluded.
Decoded decode_one(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return {true, c, 1};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are missing because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        // After E0, a second byte below A0 would spell a code point under U+0800, which two bytes
        // already cover.
        if (c == 0xE0)
            lo = 0xA0;
        // After ED, a second byte above 9F would give a surrogate, U+D800 to U+DFFF, which UTF-8
        // may not hold.
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        // After F0, a second byte below 90 would spell a code point under U+10000, which three
        // bytes already cover.
        if (c == 0xF0)
            lo = 0x90;
        // After F4, a second byte above 8F would pass U+10FFFF, the last code point.
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        // A stray continuation byte or a byte that starts nothing is skipped alone, so callers
        // always move forward.
        return {false, 0, 1};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) {
            // The text ends inside a sequence; the bytes present count as one invalid part.
            return {false, 0, i};
        }
        const unsigned char n = b(i);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (n < l || n > h) {
            // The offending byte is not counted, because it may start the next character: in E2 41
            // the failure has length 1 and the 41 is then read as A.
            return {false, 0, i};
        }
        // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (n & 0x3F);
    }
    return {true, cp, need + 1};
}

// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string lossy_utf8(std::string_view s) {
    // For example, E2 82 41 becomes one U+FFFD followed by A, since E2 82 is a single invalid
    // part.
    std::string out;
    while (!s.empty()) {
        const auto d = decode_one(s);
        if (d.ok) {
            out.append(s.substr(0, d.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        s.remove_prefix(d.length);
    }
    return out;
}

// The code points with Unicode's White_Space property. The zero-width space U+200B does not have
// it and is not matched.
bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Invalid bytes are stepped over and do not count as white space, so the text need not be checked
// beforehand.
bool has_white_space(std::string_view s) {
    while (!s.empty()) {
        const auto d = decode_one(s);
        if (d.ok && is_white_space(d.cp)) {
            return true;
        }
        s.remove_prefix(d.length);
    }
    return false;
}

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const auto d = decode_one(s);
        // Invalid UTF-8 stops the trimming and stays in the text.
        if (!d.ok || !is_white_space(d.cp)) {
            break;
        }
        s.remove_prefix(d.length);
    }
    while (!s.empty()) {
        // Find the start of the last code point.
        std::size_t start = s.size() - 1;
        // Steps back over at most three continuation bytes, because a code point takes no more
        // than four bytes.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
               s.size() - start < 4) {
            --start;
        }
        const auto d = decode_one(s.substr(start));
        // The decoded length must reach exactly to the end. With C2 A0 at the end, the search
        // stops at C2, decodes U+00A0 with length 2 and drops both bytes; a broken tail is left
        // alone.
        if (!d.ok || d.length != s.size() - start || !is_white_space(d.cp)) {
            break;
        }
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Empty text is not a number here. check_port relies on that when it reads the first character
// afterwards.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits (leading zeros allowed) no greater than `max`.
std::optional<std::uint32_t> decimal(std::string_view s, std::uint32_t max) {
    if (!all_digits(s)) {
        return std::nullopt;
    }
    // The sum is wider than `max` and is compared after each digit. It is at most `max` before the
    // next multiplication, so it cannot overflow however long the text is.
    std::uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(v);
}

// The overload with an error code reports bad text without throwing. The copy is there because
// Asio takes a string, not this view type.
std::optional<asio::ip::address_v4> parse_v4(std::string_view s) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(std::string(s), ec);
    if (ec) {
        return std::nullopt;
    }
    return a;
}

// A plain IPv6 address; scope suffixes are not addresses here.
std::optional<asio::ip::address_v6> parse_v6(std::string_view s) {
    // Asio would read a percent sign as the start of a scope, so it is refused before parsing.
    if (s.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(s), ec);
    if (ec) {
        return std::nullopt;
    }
    return a;
}

std::optional<asio::ip::address> parse_address(std::string_view s) {
    // A colon cannot occur in an IPv4 address, so it settles which parser to use and no second
    // attempt is needed.
    if (s.find(':') != std::string_view::npos) {
        if (auto a = parse_v6(s)) {
            return asio::ip::address(*a);
        }
        return std::nullopt;
    }
    if (auto a = parse_v4(s)) {
        return asio::ip::address(*a);
    }
    return std::nullopt;
}

// Sets the fields most kinds share; callers fill `reason` or `missing` afterwards where the kind's
// text uses them.
Error error(Error::Kind kind, std::string_view variable = {}, std::string value = {}) {
    return Error{.kind = kind, .variable = variable, .value = std::move(value)};
}

// An IPv4 address, ":" and a port, or a bracketed IPv6 address, ":" and a
// port; never a host name.
std::expected<asio::ip::tcp::endpoint, std::string_view> parse_socket_address(std::string_view s) {
    std::string_view host;
    std::string_view port;
    std::optional<asio::ip::address> address;
    if (!s.empty() && s.front() == '[') {
        // Finds the bracket and the port's colon together: in [::1]:8443 the match is at 4, so the
        // host is the 3 characters from 1 and the port starts at 6.
        const auto close = s.find("]:");
        if (close == std::string_view::npos) {
            return std::unexpected("invalid socket address syntax");
        }
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        if (auto a = parse_v6(host)) {
            address = asio::ip::address(*a);
        }
    } else {
        // An IPv6 address without brackets also splits at its last colon, but its host part then
        // fails the IPv4 parser.
        const auto colon = s.rfind(':');
        if (colon == std::string_view::npos) {
            return std::unexpected("invalid socket address syntax");
        }
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (auto a = parse_v4(host)) {
            address = asio::ip::address(*a);
        }
    }
    // Port 0 is accepted here, as it lets the system choose a port when binding; origins refuse
    // it.
    const auto number = decimal(port, 65535);
    if (!address || !number) {
        return std::unexpected("invalid socket address syntax");
    }
    return asio::ip::tcp::endpoint(*address, static_cast<std::uint16_t>(*number));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
    // Without the brackets, the port could not be told from the last group of the address.
    if (e.address().is_v6()) {
        return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    }
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Takes relative paths as well, and refuses only a value that is set but empty. Use absolute_path
// where the path must start at the root.
Result<std::filesystem::path> path_value(const Env& env, std::string_view name,
                                         std::string_view fallback) {
    auto v = value(env, name, fallback);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    return std::filesystem::path(std::move(*v));
}

// The pointer leads into `env` and holds only while that map keeps the entry. It is null for an
// unset name.
const std::string* find(const Env& env, std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
}

// For settings where empty means unset, unlike value, which reports an empty one as an error. When
// this is false, find gives a non-null pointer, and callers dereference it without a further test.
bool unset_or_empty(const Env& env, std::string_view name) {
    const auto* v = find(env, name);
    return v == nullptr || v->empty();
}

// Accepts 3 to 63 lowercase letters, digits and hyphens, with no hyphen at either end. Dots are
// refused too.
bool valid_bucket(std::string_view s) {
    if (s.size() < 3 || s.size() > 63) {
        return false;
    }
    const auto lower_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!lower_or_digit(s.front()) || !lower_or_digit(s.back())) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

bool valid_label(std::string_view label) {
    // Refusing an empty label also refuses an empty host, two dots in a row and a trailing dot,
    // since each leaves an empty piece when split.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string hide_userinfo(std::string_view value) {
    // Cuts at the last @, because a password may contain one itself. Everything before it goes,
    // the scheme included: u:p@host becomes ***@host.
    const auto at = value.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(value);
    }
    return "***" + std::string(value.substr(at));
}

// The reason an origin is refused, or none.
std::optional<std::string_view> origin_refusal(std::string_view value) {
    bool https = false;
    std::string_view authority;
    if (value.starts_with("https://")) {
        https = true;
        authority = value.substr(8);
    } else if (value.starts_with("http://")) {
        authority = value.substr(7);
    } else {
        return kReasonScheme;
    }
    // Once this passes, the authority holds nothing but a host and perhaps a port, so the code
    // below need look only for brackets, colons and dots.
    if (authority.find_first_of("/?#@") != std::string_view::npos || has_white_space(authority)) {
        return kReasonExtra;
    }
    std::optional<std::string_view> port;
    bool loopback = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return kReasonV6Open;
        }
        const auto host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return kReasonV6Junk;
            }
            // A colon with nothing after it still sets an empty port, which check_port then
            // refuses.
            port = after.substr(1);
        }
        // Tested before parsing because parse_v6 would accept these forms. The prefix test also
        // catches a mapped address written in hexadecimal groups.
        if (host.find('.') != std::string_view::npos || host.starts_with("::ffff:")) {
            return kReasonV6Mapped;
        }
        const auto address = parse_v6(host);
        if (!address) {
            return kReasonV6Invalid;
        }
        // Printing the parsed address gives its shortest lowercase form, so a difference means
        // another spelling: ::01 prints as ::1 and is refused.
        if (address->to_string() != host) {
            return kReasonV6Form;
        }
        loopback = host == "::1";
    } else {
        std::string_view host = authority;
        const auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        // Measured without the port, which was split off above.
        if (host.size() > 253) {
            return kReasonHostLong;
        }
        std::string_view last;
        std::string_view rest = host;
        // Checks the labels from left to right and keeps the last one, which decides below whether
        // the host is numeric.
        while (true) {
            const auto dot = rest.find('.');
            const auto label = rest.substr(0, dot);
            if (!valid_label(label)) {
                return kReasonHostChars;
            }
            last = label;
            if (dot == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(dot + 1);
        }
        // URL parsers treat a host whose last label is a number as an IPv4 address, even a short
        // form. Thus 127.1 counts as numeric here, fails parse_v4 and is refused instead of
        // passing as a name.
        const bool numeric = all_digits(last) || (last.size() > 1 && last.starts_with("0x"));
        std::optional<asio::ip::address_v4> v4;
        if (numeric) {
            v4 = parse_v4(host);
            if (!v4 || v4->to_string() != host) {
                return kReasonNumeric;
            }
        }
        // The top byte alone decides, so the whole 127 block counts as loopback and not just its
        // first address.
        loopback = host == "localhost" || (v4 && (v4->to_uint() >> 24) == 127);
    }
    // This comes after the host checks, so a refusal for plain http means the host was well
    // formed; shown depends on that order.
    if (!https && !loopback) {
        return kReasonHttp;
    }
    if (port) {
        // The default port would give one origin two spellings, which a plain text comparison
        // would treat as different.
        if (*port == (https ? "443" : "80")) {
            return kReasonDefaultPort;
        }
        if (auto refusal = origin::check_port(*port)) {
            return refusal;
        }
    }
    return std::nullopt;
}

}  // namespace

// Empty text is valid.
bool is_utf8(std::string_view s) {
    while (!s.empty()) {
        const auto d = decode_one(s);
        if (!d.ok) {
            return false;
        }
        s.remove_prefix(d.length);
    }
    return true;
}

std::string to_string(const Network& network) {
    return fmt::format("{}/{}", network.address.to_string(), network.prefix);
}

// The loopback ranges of both families and one /48 of unique local IPv6 addresses. In link mode
// this list takes the place of the configured networks.
std::vector<Network> link_mode_networks() {
    return {
        Network{asio::ip::make_address("127.0.0.0"), 8},
        Network{asio::ip::make_address("::1"), 128},
        Network{asio::ip::make_address("fd50:454c:4b4f::"), 48},
    };
}

std::string to_string(const Error& e) {
    using K = Error::Kind;
    // Each text uses only the fields its kind fills in. The link kinds leave `variable` empty, so
    // their texts name the variables through the constants.
    switch (e.kind) {
        case K::Empty:
            return fmt::format("{} is set but empty", e.variable);
        case K::Listen:
            return fmt::format("{} is not a socket address ({}): {}", kListen, e.value, e.reason);
        case K::NotUtf8:
            // The variable's name is in `value` here, because it comes from the environment and
            // not from the constants.
            return fmt::format("the environment variable {} is not valid UTF-8", e.value);
        case K::HostPort:
            return fmt::format("{} is not of the form host:port: {}", e.variable, e.value);
        case K::NotAbsolute:
            return fmt::format("{} must be an absolute path: {}", e.variable, e.value);
        case K::EmptyNetwork:
            return fmt::format("{} holds an empty network entry", e.variable);
        case K::Network:
            return fmt::format("{} holds an entry that is not a network in CIDR notation: {}",
                               e.variable, e.value);
        case K::Origin:
            return fmt::format("{} is not a canonical origin ({}): {}", e.variable, e.value,
                               e.reason);
        case K::WebRootIsRoot:
            return fmt::format("{} may not be the file-system root", e.variable);
        case K::WebRootParent:
            return fmt::format("{} may not contain a .. component", e.variable);
        case K::Bucket:
            return fmt::format("{} is not a valid bucket name: {}", e.variable, e.value);
        case K::LinkNeedsLoopback:
            return fmt::format("{} needs a loopback {}, not {}", kLinkSocket, kListen, e.value);
        case K::LinkWithPermittedNetworks:
            return fmt::format("{} cannot be set together with {}", kPermitted, kLinkSocket);
        case K::ControlWithoutSocket:
            return fmt::format("{} needs {}", kLinkControl, kLinkSocket);
        case K::TlsPair:
            return fmt::format("{} is set but {} is not", e.variable, e.missing);
        case K::StartedBy:
            return fmt::format("{} must be local-hub or make-run, not {}", kStartedBy, e.value);
        case K::RelayCommand:
            // The refused command is not printed or even stored in the error, as it may hold
            // control characters.
            return fmt::format("{} must be one line of at most {} bytes without control characters",
                               kRelayCommand, kLongestRelayCommand);
    }
    return "invalid configuration";
}

std::optional<std::string> shown(const Error& e) {
    // Only the two names, which are the hub's own.
    if (e.kind == Error::Kind::TlsPair) {
        return fmt::format(
            "{} is set but {} is not: the hub serves HTTPS with both, and plain HTTP (on "
            "loopback only) with neither",
            e.variable, e.missing);
    }
    // An origin but for its trailing slash: the origin itself passed every
    // check, so it is shown.
    if (e.kind == Error::Kind::Origin && e.reason == kReasonExtra && e.value.ends_with('/')) {
        const std::string_view bare = std::string_view(e.value).substr(0, e.value.size() - 1);
        if (!bare.ends_with('/') && !origin_refusal(bare)) {
            return fmt::format("{} must be an origin without a trailing slash: {}", e.variable,
                               bare);
        }
    }
    constexpr std::string_view http = "http://";
    if (e.kind != Error::Kind::Origin || e.reason != kReasonHttp || !e.value.starts_with(http)) {
        return std::nullopt;
    }
    // Refused for its scheme alone, the origin has no userinfo and its host
    // was checked (a shortest-form IPv6 address, a dotted quad or lowercase
    // labels); the port was not, so it is left out.
    std::string_view authority(e.value);
    authority.remove_prefix(http.size());
    std::string_view host = authority;
    // A bracketed host is cut at its bracket, because its last colon may belong to the address
    // when no port follows.
    if (authority.starts_with('[')) {
        host = authority.substr(0, authority.find(']') + 1);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
    }
    return fmt::format("{} must be an https:// origin for {}; plain HTTP is only for loopback",
                       e.variable, host);
}

RawEnv process_environment() {
    RawEnv out;
    // Copies each entry, so the result does not change with later changes to the environment.
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        std::string_view entry(*p);
        // Splits at the first equals sign, so a value may contain more of them: A=b=c gives the
        // name A and the value b=c.
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            // An entry without an equals sign is kept as a name with an empty value.
            out.emplace_back(std::string(entry), std::string());
        } else {
            out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    return out;
}

Result<Env> collect_env(const RawEnv& variables) {
    Env env;
    for (const auto& [name, v] : variables) {
        if (is_utf8(name) && is_utf8(v)) {
            // If a name occurs twice, the later entry wins.
            env.insert_or_assign(name, v);
            continue;
        }
        // Only the hub's own variables can fail here; another program's variable in a different
        // encoding is left out. The error gives the name and not the value.
        if (name.size() >= 6 && name.starts_with("PELKO_")) {
            return std::unexpected(error(Error::Kind::NotUtf8, {}, lossy_utf8(name)));
        }
    }
    return env;
}

// An unset name gives the fallback, an empty value is an error, and other values come back
// unchanged, without trimming.
Result<std::string> value(const Env& env, std::string_view name, std::string_view fallback) {
    const auto* v = find(env, name);
    if (v == nullptr) {
        return std::string(fallback);
    }
    if (v->empty()) {
        return std::unexpected(error(Error::Kind::Empty, name));
    }
    return *v;
}

Result<std::filesystem::path> absolute_path(std::string_view name, std::string_view value) {
    // Looks at the first character only. The path is neither normalised nor required to exist.
    if (!value.starts_with('/')) {
        return std::unexpected(error(Error::Kind::NotAbsolute, name, std::string(value)));
    }
    return std::filesystem::path(value);
}

// An optional absolute path (a socket or a file).
Result<std::optional<std::filesystem::path>> optional_socket(const Env& env,
                                                             std::string_view name) {
    if (unset_or_empty(env, name)) {
        return std::nullopt;
    }
    // The dereference relies on the test above, which has ruled out a missing entry.
    auto p = absolute_path(name, *find(env, name));
    if (!p) {
        return std::unexpected(std::move(p.error()));
    }
    return std::optional(std::move(*p));
}

Result<std::optional<StartedBy>> started_by(const Env& env) {
    if (unset_or_empty(env, kStartedBy)) {
        return std::nullopt;
    }
    const std::string& text = *find(env, kStartedBy);
    // The match is exact, so a different case or a stray space is an error.
    if (text == "local-hub") {
        return StartedBy::LocalHub;
    }
    if (text == "make-run") {
        return StartedBy::MakeRun;
    }
    return std::unexpected(error(Error::Kind::StartedBy, kStartedBy, text));
}

Result<std::optional<std::string>> relay_command(const Env& env) {
    if (unset_or_empty(env, kRelayCommand)) {
        return std::nullopt;
    }
    const std::string& text = *find(env, kRelayCommand);
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        // Compared as unsigned, because bytes of UTF-8 text from 0x80 up could be negative as
        // plain char and would then pass for control characters.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
    // The limit counts bytes, not characters: 1024 pass and 1025 do not.
    if (text.size() > kLongestRelayCommand || control) {
        return std::unexpected(error(Error::Kind::RelayCommand, kRelayCommand));
    }
    return text;
}

Result<std::optional<std::filesystem::path>> optional_root(const Env& env) {
    if (unset_or_empty(env, kWebRoot)) {
        return std::nullopt;
    }
    const std::string& text = *find(env, kWebRoot);
    auto p = absolute_path(kWebRoot, text);
    if (!p) {
        return std::unexpected(std::move(p.error()));
    }
    bool any = false;
    std::string_view rest = text;
    // Walks the components as plain text, without asking the file system, so symbolic links are
    // not resolved.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        // Only a whole component of two dots is refused; a name that merely begins with them
        // passes.
        if (part == "..") {
            return std::unexpected(error(Error::Kind::WebRootParent, kWebRoot));
        }
        // Empty and single-dot components name no directory, so /, // and /./ all leave `any`
        // false and count as the root.
        if (!part.empty() && part != ".") {
            any = true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    if (!any) {
        return std::unexpected(error(Error::Kind::WebRootIsRoot, kWebRoot));
    }
    return std::optional(std::move(*p));
}

// Checks the shape only and returns the text as given. The host is not parsed, so it may be a name
// as well as an address.
Result<std::string> host_port(std::string_view name, std::string_view v) {
    const auto bad = [&] {
        return std::unexpected(error(Error::Kind::HostPort, name, std::string(v)));
    };
    const auto colon = v.rfind(':');
    if (colon == std::string_view::npos) {
        return bad();
    }
    const auto host = v.substr(0, colon);
    auto port = v.substr(colon + 1);
    if (host.empty()) {
        return bad();
    }
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 2) {
            return bad();
        }
    } else if (host.find(':') != std::string_view::npos) {
        return bad();
    }
    // The sign is dropped for the check alone and stays in the returned text.
    if (port.starts_with('+')) {
        port.remove_prefix(1);
    }
    if (!decimal(port, 65535)) {
        return bad();
    }
    return std::string(v);
}

Result<std::vector<Network>> networks(std::string_view name, std::string_view v) {
    std::vector<Network> out;
    while (true) {
        const auto comma = v.find(',');
        // White space around an entry is ignored, so a list may have a space after each comma.
        const auto entry = trim(v.substr(0, comma));
        // An empty list, two commas in a row and a trailing comma all end here.
        if (entry.empty()) {
            return std::unexpected(error(Error::Kind::EmptyNetwork, name));
        }
        const auto bad = [&] {
            return std::unexpected(error(Error::Kind::Network, name, std::string(entry)));
        };
        const auto slash = entry.find('/');
        if (slash == std::string_view::npos) {
            return bad();
        }
        const auto address = parse_address(entry.substr(0, slash));
        if (!address) {
            return bad();
        }
        // The largest prefix depends on the family: /33 is refused for IPv4 but allowed for IPv6.
        const auto prefix = decimal(entry.substr(slash + 1), address->is_v4() ? 32 : 128);
        // Leading zeros pass only up to three digits in all, so /008 is read as 8 and /0008 is
        // refused.
        if (!prefix || entry.size() - slash - 1 > 3) {
            return bad();
        }
        // The address is stored as written; bits beyond the prefix are neither cleared nor
        // refused.
        out.push_back(Network{*address, static_cast<int>(*prefix)});
        if (comma == std::string_view::npos) {
            break;
        }
        v.remove_prefix(comma + 1);
    }
    return out;
}

Result<std::vector<Network>> permitted_networks(const Env& env, bool link_mode) {
    // The variable can be ignored here because link::socket has already refused a configuration
    // that sets both.
    if (link_mode) {
        return link_mode_networks();
    }
    // Outside link mode an empty list of networks is an error and does not mean the default.
    auto v = value(env, kPermitted, default_permitted_networks);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    return networks(kPermitted, *v);
}

bool is_loopback(const asio::ip::address& address) {
    if (address.is_v4()) {
        return (address.to_v4().to_uint() >> 24) == 127;
    }
    const auto v6 = address.to_v6();
    // True for ::1 alone, so mapped IPv4 addresses need the separate test below.
    if (v6.is_loopback()) {
        return true;
    }
    if (v6.is_v4_mapped()) {
        // Unwraps the IPv4 address so that a mapped address in the 127 block also counts as
        // loopback.
        return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
    }
    return false;
}

namespace link {

Result<std::optional<std::filesystem::path>> socket(const Env& env,
                                                    const asio::ip::tcp::endpoint& listen) {
    if (unset_or_empty(env, kLinkSocket)) {
        return std::nullopt;
    }
    auto p = absolute_path(kLinkSocket, *find(env, kLinkSocket));
    if (!p) {
        return std::unexpected(std::move(p.error()));
    }
    // Needs the parsed listen address, so the listen setting has to be read before this one.
    if (!is_loopback(listen.address())) {
        return std::unexpected(error(Error::Kind::LinkNeedsLoopback, {}, endpoint_text(listen)));
    }
    // An empty value counts as unset here, so it does not conflict with the link socket.
    if (!unset_or_empty(env, kPermitted)) {
        return std::unexpected(error(Error::Kind::LinkWithPermittedNetworks));
    }
    return std::optional(std::move(*p));
}

Result<std::optional<std::filesystem::path>> control(const Env& env, bool link_mode) {
    if (unset_or_empty(env, kLinkControl)) {
        return std::nullopt;
    }
    // The path is checked before the mode, so a relative path is reported even when the link
    // socket is missing too.
    auto p = absolute_path(kLinkControl, *find(env, kLinkControl));
    if (!p) {
        return std::unexpected(std::move(p.error()));
    }
    if (!link_mode) {
        return std::unexpected(error(Error::Kind::ControlWithoutSocket));
    }
    return std::optional(std::move(*p));
}

}  // namespace link

namespace origin {

// Nothing is rewritten: the checks admit one spelling per origin, so the accepted text can be
// compared directly.
Result<std::string> canonical(std::string_view name, std::string_view value) {
    if (auto reason = origin_refusal(value)) {
        // Userinfo is hidden before the value enters the error, because to_string prints that
        // value.
        Error e = error(Error::Kind::Origin, name, hide_userinfo(value));
        e.reason = *reason;
        return std::unexpected(std::move(e));
    }
    return std::string(value);
}

std::optional<std::string_view> check_port(std::string_view text) {
    // Reading the first character depends on all_digits having refused empty text. 0 and 080 fail
    // for the leading zero, and 65536 fails the range.
    if (!all_digits(text) || text.front() == '0' || text.size() > 5 || !decimal(text, 65535)) {
        return kReasonPort;
    }
    return std::nullopt;
}

// An origin the hub sends a source's requests to: canonical, https, and
// named by a domain, never an address.
Result<std::string> source(std::string_view name, std::string_view value) {
    // The general rules come first, so the code below can split the value without checking its
    // form again.
    auto canonical_value = canonical(name, value);
    if (!canonical_value) {
        return canonical_value;
    }
    std::optional<std::string_view> reason;
    std::string_view authority = value;
    // canonical also accepts plain http for a loopback host, so the scheme has to be tested once
    // more.
    if (!value.starts_with("https://")) {
        reason = kReasonScheme;
    } else {
        authority.remove_prefix(8);
        // Without a port, rfind finds nothing and substr returns the whole authority as the host.
        std::string_view host = authority.substr(0, authority.rfind(':'));
        if (authority.starts_with('[') || parse_v4(host)) {
            reason = kReasonDomain;
        }
    }
    if (reason) {
        Error e = error(Error::Kind::Origin, name, hide_userinfo(value));
        e.reason = *reason;
        return std::unexpected(std::move(e));
    }
    return canonical_value;
}

}  // namespace origin

namespace releases {

Result<std::optional<ReleaseSettings>> from_env(const Env& env) {
    // The endpoint switches the whole group on. Without it the other release variables are not
    // read, so a bad value in them goes unreported.
    if (unset_or_empty(env, kEndpoint)) {
        return std::nullopt;
    }
    ReleaseSettings r;
    // The bucket is checked before the endpoint, so its error is the one reported when both are
    // bad.
    auto bucket = value(env, kBucket, default_releases_bucket);
    if (!bucket) {
        return std::unexpected(std::move(bucket.error()));
    }
    if (!valid_bucket(*bucket)) {
        return std::unexpected(error(Error::Kind::Bucket, kBucket, *bucket));
    }
    r.bucket = std::move(*bucket);
    auto endpoint = origin::canonical(kEndpoint, *find(env, kEndpoint));
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    r.endpoint = std::move(*endpoint);
    auto base = value(env, kPublicBase, default_releases_public_base);
    if (!base) {
        return std::unexpected(std::move(base.error()));
    }
    auto canonical_base = origin::canonical(kPublicBase, *base);
    if (!canonical_base) {
        return std::unexpected(std::move(canonical_base.error()));
    }
    r.public_base = std::move(*canonical_base);
    // Pairs each member with its variable and default, so one loop body handles both. The pointers
    // lead into `r`, which must not be moved until the loops are done.
    for (auto [field, name, fallback] :
         {std::tuple{&r.access_key_id_file, kAccessKeyIdFile, default_access_key_id_file},
          std::tuple{&r.secret_access_key_file, kSecretAccessKeyFile,
                     default_secret_access_key_file}}) {
        auto p = path_value(env, name, fallback);
        if (!p) {
            return std::unexpected(std::move(p.error()));
        }
        *field = std::move(*p);
    }
    // A key of nothing but white space counts as unset and is not an error. Otherwise it is stored
    // as given, with surrounding space.
    if (const auto* key = find(env, kUpdaterPublicKey); key != nullptr && !trim(*key).empty()) {
        r.updater_public_key = *key;
    }
    for (auto [field, name, fallback] :
         {std::tuple{&r.updater_key_file, kUpdaterKeyFile, default_updater_key_file},
          std::tuple{&r.updater_key_password_file, kUpdaterKeyPasswordFile,
                     default_updater_key_password_file}}) {
        auto p = path_value(env, name, fallback);
        if (!p) {
            return std::unexpected(std::move(p.error()));
        }
        *field = std::move(*p);
    }
    return std::optional(std::move(r));
}

}  // namespace releases

// Stops at the first failure, so the order of the blocks decides which error is reported when
// several settings are wrong. Moving a block changes that even where the blocks do not depend on
// each other.
Result<Config> from_env(const Env& env) {
    Config c;
    // The listen value is taken first and parsed after the TLS pair, so an
    // empty value wins over a half-set pair and a half-set pair over a bad
    // address.
    auto listen_text = value(env, kListen, default_listen);
    if (!listen_text) {
        return std::unexpected(std::move(listen_text.error()));
    }
    const bool cert = !unset_or_empty(env, kTlsCert);
    const bool key = !unset_or_empty(env, kTlsKey);
    // The two files go together: neither or both may be set. The error names the one that is set
    // as `variable` and the other as `missing`.
    if (cert != key) {
        Error e = error(Error::Kind::TlsPair, cert ? kTlsCert : kTlsKey);
        e.missing = cert ? kTlsKey : kTlsCert;
        return std::unexpected(std::move(e));
    }
    if (cert) {
        c.tls_cert_file = *find(env, kTlsCert);
        c.tls_key_file = *find(env, kTlsKey);
    }
    auto listen = parse_socket_address(*listen_text);
    if (!listen) {
        Error e = error(Error::Kind::Listen, kListen, *listen_text);
        e.reason = listen.error();
        return std::unexpected(std::move(e));
    }
    c.listen = *listen;
    // Records that the address was chosen and not taken from the default. An empty value cannot
    // reach this line, because value has refused it.
    c.listen_given = !unset_or_empty(env, kListen);

    auto link_socket = link::socket(env, c.listen);
    if (!link_socket) {
        return std::unexpected(std::move(link_socket.error()));
    }
    c.link_socket = std::move(*link_socket);
    // The link socket alone defines link mode; the permitted networks and the control socket below
    // both depend on it.
    const bool link_mode = c.link_socket.has_value();

    auto url_file = path_value(env, kDatabaseUrlFile, default_database_url_file);
    if (!url_file) {
        return std::unexpected(std::move(url_file.error()));
    }
    c.database_url_file = std::move(*url_file);
    // Tells an explicit path from the default, even when the two are the same text.
    c.database_url_file_given = !unset_or_empty(env, kDatabaseUrlFile);
    auto key_file = path_value(env, kKeyFile, default_key_file);
    if (!key_file) {
        return std::unexpected(std::move(key_file.error()));
    }
    c.key_file = std::move(*key_file);
    c.key_file_given = !unset_or_empty(env, kKeyFile);

    auto gateway = value(env, kGateway, default_gateway);
    if (!gateway) {
        return std::unexpected(std::move(gateway.error()));
    }
    // The default goes through the same check as a configured value, as it does for the drive root
    // below.
    auto gateway_checked = host_port(kGateway, *gateway);
    if (!gateway_checked) {
        return std::unexpected(std::move(gateway_checked.error()));
    }
    c.gateway = std::move(*gateway_checked);

    auto drive_root = value(env, kGatewayDriveRoot, default_gateway_drive_root);
    if (!drive_root) {
        return std::unexpected(std::move(drive_root.error()));
    }
    auto drive_root_path = absolute_path(kGatewayDriveRoot, *drive_root);
    if (!drive_root_path) {
        return std::unexpected(std::move(drive_root_path.error()));
    }
    c.gateway_drive_root = std::move(*drive_root_path);

    // optional_socket checks just for an absolute path, so it serves for this file as well.
    auto gateway_secret = optional_socket(env, kGatewaySecretFile);
    if (!gateway_secret) {
        return std::unexpected(std::move(gateway_secret.error()));
    }
    c.gateway_secret_file = std::move(*gateway_secret);

    // There is no default address, so this setting keeps its initial state when the variable is
    // unset or empty.
    if (!unset_or_empty(env, kTailscale)) {
        auto localapi = host_port(kTailscale, *find(env, kTailscale));
        if (!localapi) {
            return std::unexpected(std::move(localapi.error()));
        }
        c.tailscale_localapi = std::move(*localapi);
    }

    auto broker = optional_socket(env, kVpnBroker);
    if (!broker) {
        return std::unexpected(std::move(broker.error()));
    }
    c.vpn_broker = std::move(*broker);

    auto permitted = permitted_networks(env, link_mode);
    if (!permitted) {
        return std::unexpected(std::move(permitted.error()));
    }
    c.permitted_networks = std::move(*permitted);

    // Must follow the link socket, since a control path without link mode is an error.
    auto control = link::control(env, link_mode);
    if (!control) {
        return std::unexpected(std::move(control.error()));
    }
    c.link_control = std::move(*control);

    auto started = started_by(env);
    if (!started) {
        return std::unexpected(std::move(started.error()));
    }
    c.started_by = *started;

    auto relay_words = relay_command(env);
    if (!relay_words) {
        return std::unexpected(std::move(relay_words.error()));
    }
    c.relay_command = std::move(*relay_words);

    // Uses the same list syntax as the permitted networks but has no default, and an empty value
    // means unset.
    if (!unset_or_empty(env, kProbeDeny)) {
        auto deny = networks(kProbeDeny, *find(env, kProbeDeny));
        if (!deny) {
            return std::unexpected(std::move(deny.error()));
        }
        c.probe_deny = std::move(*deny);
    }

    auto log = value(env, kLog, default_log);
    if (!log) {
        return std::unexpected(std::move(log.error()));
    }
    c.log = std::move(*log);

    for (auto [field, name, fallback] :
         {std::tuple{&c.github_api_origin, kGithubApiOrigin, default_github_api_origin},
          std::tuple{&c.github_web_origin, kGithubWebOrigin, default_github_web_origin}}) {
        auto given = value(env, name, fallback);
        if (!given) {
            return std::unexpected(std::move(given.error()));
        }
        // The stricter origin check applies to these two: https and a named host, while the public
        // origin below may be plain http on loopback.
        auto checked = origin::source(name, *given);
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
        *field = std::move(*checked);
    }

    auto public_origin = value(env, kPublicOrigin, default_public_origin);
    if (!public_origin) {
        return std::unexpected(std::move(public_origin.error()));
    }
    // The default is checked as well, so what is stored is canonical in either case.
    auto canonical_origin = origin::canonical(kPublicOrigin, *public_origin);
    if (!canonical_origin) {
        return std::unexpected(std::move(canonical_origin.error()));
    }
    c.public_origin = std::move(*canonical_origin);

    auto web_root = optional_root(env);
    if (!web_root) {
        return std::unexpected(std::move(web_root.error()));
    }
    c.web_root = std::move(*web_root);

    // An empty result here is not a failure; it means that no releases endpoint is configured.
    auto releases = releases::from_env(env);
    if (!releases) {
        return std::unexpected(std::move(releases.error()));
    }
    c.releases = std::move(*releases);
    return c;
}

}  // namespace hub::config
