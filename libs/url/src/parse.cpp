// The basic URL parser of the URL Standard, without state overrides (there
// are no setters): one pass over the code points, from the scheme to the
// fragment, resolving against a base where the text is relative.

#include <cstdint>

#include "text.hpp"
#include "url/url.hpp"

namespace url {
namespace {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::percent_encode;

// Lies outside the Unicode range, so the end of the text cannot be confused with a character in
// it, not even with U+0000.
constexpr char32_t eof = 0xffffffff;

// What the next code point is read as. A state that finds the code point belongs to the next one
// steps p back, so it is read again there.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Accepts '|' as well as ':', as input may be written; normalized_drive_letter accepts only the
// ':' form that parse stores in segments.
bool windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool normalized_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter must be a whole segment: "C:/x" and "C:" count, "C:x" does not.
bool starts_with_drive_letter(std::u32string_view s) {
    return s.size() >= 2 && windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) !=
            ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The escaped spellings count as dots too, so "%2E" cannot slip past the path clean-up as an
// ordinary segment.
bool single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}

bool double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten(Url& u) {
    if (u.scheme == "file" && u.segments.size() == 1 && normalized_drive_letter(u.segments[0])) {
        return;
    }
    if (!u.segments.empty()) {
        u.segments.pop_back();
    }
}

bool c0_or_space(char32_t c) {
    return c <= 0x20;
}

}  // namespace

bool Url::special() const {
    return is_special(scheme);
}

// Also marks which schemes have a tuple origin: file is special but gets no port here, and
// origin() relies on that.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

// Runs a state machine over the cleaned code points, filling u as it goes and returning at the
// first error. base may be null; the states that read it without a test, Relative and
// RelativeSlash, are entered only when it is set. What u takes from base is copied, so the result
// does not depend on base afterwards.
Result<Url> parse(std::string_view text, const Url* base) {
    auto decoded = detail::decode_utf8(text);
    if (!decoded) {
        return std::unexpected(Error{ErrorKind::InvalidUtf8});
    }
    // Leading and trailing C0 controls and spaces go, and every tab and
    // newline anywhere.
    std::u32string in;
    {
        std::size_t first = 0, last = decoded->size();
        while (first < last && c0_or_space((*decoded)[first])) {
            ++first;
        }
        while (last > first && c0_or_space((*decoded)[last - 1])) {
            --last;
        }
        for (std::size_t i = first; i < last; ++i) {
            const char32_t c = (*decoded)[i];
            if (c != '\t' && c != '\n' && c != '\r') {
                in += c;
            }
        }
    }

    Url u;
    State state = State::SchemeStart;
    std::u32string buffer;
    std::string path_buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto fail = [](ErrorKind kind) { return std::unexpected(Error{kind}); };
    // Signed, like p, because p goes to -1 when a state steps back from the first character or the
    // scheme scan starts over.
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    // Looks at the one character after p, not at p itself.
    auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) {
        return p + 1 < n && in[static_cast<std::size_t>(p + 1)] == c;
    };
    auto rest = [&](std::ptrdiff_t p) {
        return std::u32string_view(in).substr(static_cast<std::size_t>(std::min(p, n)));
    };

    // The states get one extra round with c == eof at p == n, where they finish what they have
    // collected. One that steps p back there earns its successor another round, so the end of the
    // text is passed on from state to state.
    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = p < n ? in[static_cast<std::size_t>(p)] : eof;
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(c);
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    // Set before the tests below, because u.special() reads the scheme.
                    u.scheme = detail::to_utf8(buffer);
                    buffer.clear();
                    if (u.scheme == "file") {
                        state = State::File;
                    } else if (u.special() && base && base->scheme == u.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (u.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        u.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // No ':' ended the run, so this was no scheme: in "a.html" the letters were
                    // the start of a path. p = -1 makes the loop begin again at 0, now in
                    // NoScheme.
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;
                }
                break;

            case State::NoScheme:
                // A base with an opaque path has no segments to resolve against, so only a
                // fragment can be put on it: "#x" against "mailto:a@b" gives "mailto:a@b#x".
                if (!base || (base->opaque_path && c != '#')) {
                    return fail(ErrorKind::MissingScheme);
                }
                if (base->opaque_path && c == '#') {
                    u.scheme = base->scheme;
                    u.opaque_path = true;
                    u.opaque = base->opaque;
                    u.query = base->query;
                    u.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // Two slashes start a new authority even though the scheme is the base's; with
                // fewer, the text is a reference within the base.
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                // The slash after the scheme's ':' is already consumed, so a second one here means
                // "//" and an authority; otherwise the path has begun.
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                u.scheme = base->scheme;
                if (c == '/' || (u.special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    u.username = base->username;
                    u.password = base->password;
                    u.host = base->host;
                    u.port = base->port;
                    u.segments = base->segments;
                    u.query = base->query;
                    if (c == '?') {
                        u.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        u.fragment = "";
                        state = State::Fragment;
                    } else if (c != eof) {
                        // A path replaces the query and the base's last segment: "c" against
                        // "/a/b?q" shortens the segments to "a", and Path then adds "c", giving
                        // "/a/c".
                        u.query.reset();
                        shorten(u);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (u.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // One slash keeps only the base's authority. Segments and query are still
                    // empty in u, so "/x" starts a path from the root.
                    u.username = base->username;
                    u.password = base->password;
                    u.host = base->host;
                    u.port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                state = State::SpecialAuthorityIgnoreSlashes;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                // The text before an '@' is user info, and a later '@' shows that the one before
                // it belonged there too: in "a@b@h" the user name is "a%40b" and the host is "h".
                if (c == '@') {
                    if (at_sign_seen) {
                        buffer.insert(0, U"%40");
                    }
                    at_sign_seen = true;
                    for (char32_t b : buffer) {
                        // Only the first ':' divides name from password. The flag outlives this
                        // loop, so after another '@' the text goes on being added to the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? u.password : u.username, b,
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (u.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) {
                        return fail(ErrorKind::MissingHost);
                    }
                    // buffer holds only what followed the last '@', one entry for each code point,
                    // so this goes back to the start of the host; the extra 1 makes up for the
                    // loop's ++p. Host then reads the same text again, this time looking for the
                    // port.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;

            case State::Host:
                // Inside brackets a ':' belongs to an IPv6 address, so in "[::1]:80" only the
                // colon after ']' starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) {
                        return fail(ErrorKind::MissingHost);
                    }
                    auto host = parse_host(detail::to_utf8(buffer), !u.special());
                    if (!host) {
                        return std::unexpected(host.error());
                    }
                    u.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (u.special() && c == '\\')) {
                    --p;
                    if (u.special() && buffer.empty()) {
                        return fail(ErrorKind::MissingHost);
                    }
                    auto host = parse_host(detail::to_utf8(buffer), !u.special());
                    if (!host) {
                        return std::unexpected(host.error());
                    }
                    u.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') {
                        inside_brackets = true;
                    } else if (c == ']') {
                        inside_brackets = false;
                    }
                    buffer += c;
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (u.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested at each digit, so port never grows far enough to overflow,
                            // however many digits there are. Leading zeros do no harm: "00080" is
                            // 80.
                            if (port > 65535) {
                                return fail(ErrorKind::InvalidPort);
                            }
                        }
                        const auto known = default_port(u.scheme);
                        if (known && *known == port) {
                            u.port.reset();
                        } else {
                            u.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(ErrorKind::InvalidPort);
                }
                break;

            case State::File:
                u.scheme = "file";
                u.host = Host{};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    u.host = base->host;
                    u.segments = base->segments;
                    u.query = base->query;
                    if (c == '?') {
                        u.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        u.fragment = "";
                        state = State::Fragment;
                    } else if (c != eof) {
                        u.query.reset();
                        if (!starts_with_drive_letter(rest(p))) {
                            shorten(u);
                        } else {
                            u.segments.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        u.host = base->host;
                        if (!starts_with_drive_letter(rest(p)) && !base->segments.empty() &&
                            normalized_drive_letter(base->segments[0])) {
                            u.segments.push_back(base->segments[0]);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // The character that ended the host is read again by the next state, whichever
                    // branch picks it.
                    --p;
                    if (windows_drive_letter(buffer)) {
                        // The drive letter is the path's first segment, not a
                        // host.
                        path_buffer = detail::to_utf8(buffer);
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        u.host = Host{};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(detail::to_utf8(buffer), false);
                        if (!host) {
                            return std::unexpected(host.error());
                        }
                        if (host->kind == HostKind::Domain && host->name == "localhost") {
                            *host = Host{};
                        }
                        u.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::PathStart:
                if (u.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') {
                        --p;
                    }
                } else if (c == '?') {
                    u.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    u.fragment = "";
                    state = State::Fragment;
                } else if (c != eof) {
                    state = State::Path;
                    if (c != '/') {
                        --p;
                    }
                }
                break;

            // Collects one segment in path_buffer and settles it at a slash or at the end of the
            // path. For "/a/b/../c" the segments go a; a, b; a; a, c.
            case State::Path: {
                const bool slash = c == '/' || (u.special() && c == '\\');
                if (c == eof || slash || c == '?' || c == '#') {
                    if (double_dot(path_buffer)) {
                        shorten(u);
                        // Dots at the end of a path still name a directory, so an empty segment
                        // keeps the final slash: "/a/b/.." becomes "/a/". When a slash follows,
                        // the next segment supplies it.
                        if (!slash) {
                            u.segments.emplace_back();
                        }
                    } else if (single_dot(path_buffer) && !slash) {
                        u.segments.emplace_back();
                    } else if (!single_dot(path_buffer)) {
                        if (u.scheme == "file" && u.segments.empty() &&
                            windows_drive_letter(detail::decode_utf8_lossy(path_buffer))) {
                            // The first segment of a file URL is stored in one form, "C|" as "C:",
                            // which normalized_drive_letter in shorten and FileSlash depends on.
                            path_buffer[1] = ':';
                        }
                        u.segments.push_back(path_buffer);
                    }
                    // Cleared after each segment, dots included, or the next one would begin with
                    // the old text.
                    path_buffer.clear();
                    if (c == '?') {
                        u.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        u.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(path_buffer, c, EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    u.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    u.fragment = "";
                    state = State::Fragment;
                } else if (c != eof) {
                    percent_encode(u.opaque, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    u.fragment = "";
                    state = State::Fragment;
                } else if (c != eof) {
                    // The transitions into this state set u.query first, so the dereference holds;
                    // Fragment relies on u.fragment in the same way.
                    percent_encode(*u.query, c,
                                   u.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != eof) {
                    percent_encode(*u.fragment, c, EncodeSet::Fragment);
                }
                break;
        }
        // Tested after the switch, so the eof round is run before the loop ends, and a state that
        // stepped p back below n goes on. This break leaves the loop, since it stands outside the
        // switch.
        if (p >= n) {
            break;
        }
    }
    return u;
}

std::string Url::protocol() const {
    return scheme + ":";
}

// Gives "" both for no host and for an empty one; only href() shows the difference, through its
// "//".
std::string Url::hostname() const {
    return host ? serialize(*host) : "";
}

std::string Url::port_text() const {
    return port ? std::to_string(*port) : "";
}

std::string Url::host_text() const {
    if (!host) {
        return "";
    }
    return port ? serialize(*host) + ":" + std::to_string(*port) : serialize(*host);
}

// Each segment brings its own leading slash: no segments give "", one empty segment gives "/", and
// "a" followed by an empty one gives "/a/".
std::string Url::pathname() const {
    if (opaque_path) {
        return opaque;
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

// A query that is present but empty gives "" here, while href() still writes its "?"; hash() and
// "#" behave alike.
std::string Url::search() const {
    return query && !query->empty() ? "?" + *query : "";
}

std::string Url::hash() const {
    return fragment && !fragment->empty() ? "#" + *fragment : "";
}

std::string Url::href() const {
    std::string out = scheme + ":";
    // Tests for the presence of a host, not for its text, so an empty host still writes "//". User
    // info is written only in this branch.
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ":" + password;
            }
            out += "@";
        }
        out += host_text();
    } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
        out += "/.";
    }
    out += pathname();
    if (query) {
        out += "?" + *query;
    }
    if (fragment) {
        out += "#" + *fragment;
    }
    return out;
}

std::optional<Origin> origin(const Url& u) {
    if (u.scheme == "blob" && u.opaque_path) {
        // blob:https://example.com/id belongs to the origin it was made in.
        auto inner = parse(u.opaque);
        // Other inner schemes give no origin, nested blob URLs among them, so the call below goes
        // only one level deep.
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) {
            return origin(*inner);
        }
        return std::nullopt;
    }
    const auto port = default_port(u.scheme);
    // No default port means no tuple origin, which rules out file, data and other schemes in one
    // test.
    if (!port || !u.host) {
        return std::nullopt;
    }
    return Origin{u.scheme, *u.host, u.port.value_or(*port)};
}

std::string Url::browser_origin() const {
    auto o = origin(*this);
    if (!o) {
        return "null";
    }
    const bool default_port = url::default_port(o->scheme) == o->port;
    return o->scheme + "://" + serialize(o->host) +
           (default_port ? "" : ":" + std::to_string(o->port));
}

std::string serialize(const Origin& o) {
    return o.scheme + "://" + serialize(o.host) + ":" + std::to_string(o.port);
}

}  // namespace url
