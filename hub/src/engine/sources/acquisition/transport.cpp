/*
 * Sends requests to allowed https hosts over TLS and reads each reply into an answer of bounded
 * size. An address is first made by `url`, then passed to get, change, convert or mint, which pack
 * it into a Call. perform runs attempt on that Call under one overall time limit; attempt checks
 * the host again, resolves it under the address policy and picks a kept or a new connection.
 * read_answer gathers the reply and hands a reusable connection to the IdleKeeper of the execution
 * context. Allowed hosts, settings, tokens and live state sit in one State that all copies of a
 * Transport share.
 */
#include "engine/sources/acquisition/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <span>

#include "calendar.hpp"
#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/live/live.hpp"
#include "outgoing/tls.hpp"
#include "runtime/time.hpp"
#include "source_exchange/secret.hpp"
#include "url/url.hpp"

namespace hub::engine::sources::acquisition::transport {

namespace asio = boost::asio;
namespace targets = fleet::targets;

namespace {

constexpr std::string_view api_version = "2022-11-28";
constexpr std::string_view github_json = "application/vnd.github+json";

// Tab and printable ASCII pass, and so does an empty string. Bytes from 0x80 up fail like control
// characters, so a value with UTF-8 text in it counts as not visible.
bool visible(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// An absent header and one with a byte outside visible ASCII both give nothing, so callers cannot
// tell them apart. The result is a view into `head` and must not outlive it.
std::optional<std::string_view> first_value(const outgoing::Head& head, std::string_view name) {
    auto it = head.find(name);
    if (it == head.end()) {
        return std::nullopt;
    }
    std::string_view v(it->value().data(), it->value().size());
    if (!visible(v)) {
        return std::nullopt;
    }
    return trimmed(v);
}

std::optional<std::uint64_t> digits_value(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 passes
        // and gives exactly UINT64_MAX, while for the digit 6 the bound drops to ...160 and the
        // number is refused.
        if (v > (UINT64_MAX - d) / 10) {
            return std::nullopt;
        }
        v = v * 10 + d;
    }
    return v;
}

// Changes ASCII letters only and ignores the locale, so host names compare the same way on every
// machine.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Holds only the white space beyond ASCII; path_characters turns away space, tab and line breaks
// itself with `c < 0x21`.
bool white_space(char32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Every character of a request path the hub sends; the text is UTF-8.
bool path_characters(std::string_view path) {
    for (std::size_t i = 0; i < path.size();) {
        const auto lead = static_cast<unsigned char>(path[i]);
        char32_t c = lead;
        std::size_t n = 1;
        if (lead >= 0xF0) {
            n = 4;
            c = lead & 0x07;
        } else if (lead >= 0xE0) {
            n = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xC0) {
            n = 2;
            c = lead & 0x1F;
        } else if (lead >= 0x80) {
            return false;
        }
        // Has to come before the continuation bytes are read: a sequence cut short by the end of
        // the text would otherwise be read past its end.
        if (i + n > path.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(path[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. The bytes C2 A0 start as 0x02 and become (0x02
            // << 6) | 0x20 = 0xA0, a no-break space, which the test below refuses.
            c = (c << 6) | (b & 0x3F);
        }
        i += n;
        // The test is on the decoded character, not on bytes. "?" and "#" would start a query or a
        // fragment once the address is parsed, and a backslash counts as a slash in https URLs;
        // the query is added by `url` from its own list.
        if (c == '#' || c == '?' || c == '@' || c == '\\' || c < 0x21 || (c >= 0x7F && c <= 0x9F) ||
            white_space(c)) {
            return false;
        }
    }
    return true;
}

// Wants one leading slash, no "://" anywhere, and no segment that is "." or "..", since URL
// parsing resolves those and could climb out of the origin's base path. Empty segments inside the
// path, or a slash at its end, are let through.
bool acceptable_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.starts_with("//") ||
        path.find("://") != std::string_view::npos || !path_characters(path)) {
        return false;
    }
    std::size_t start = 1;
    for (;;) {
        const auto end = path.find('/', start);
        // `end - start` is a length, not a position: in "/a/../b" the second round has start 3 and
        // end 5, which gives the piece "..". The last segment has no slash after it and runs to
        // the end.
        const auto piece = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece == "." || piece == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // URL parsing reads "%2e" as a dot, so "/a/%2e%2e/b" would climb just as "/a/../b" does. The
    // search covers the whole path, so an encoded dot inside an ordinary name is refused as well.
    if (path.size() >= 3 && (path.find("%2e") != std::string_view::npos ||
                             path.find("%2E") != std::string_view::npos)) {
        return false;
    }
    return true;
}

// Writes the form-urlencoded style: "a b/c" becomes "a+b%2Fc", and a UTF-8 character becomes one
// escape per byte. The unsigned cast keeps `c >> 4` within the 16 hex digits for bytes from 0x80
// up.
void form_encode(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
}

// Gives an explicit port and an implied one the same number, so that addresses can be compared by
// port whichever way they are written.
std::uint16_t port_of(const url::Url& u) {
    return u.port ? *u.port : url::default_port(u.scheme).value_or(443);
}

// Makes room for a request path that brings its own leading slash: "/api/v3/" becomes "/api/v3",
// and a bare "/" becomes empty.
std::string trimmed_path(const url::Url& u) {
    std::string p = u.pathname();
    while (!p.empty() && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

// Appends without leaving a copy in freed memory: a growing buffer is
// moved by hand and the old one wiped.
void append_wiped(std::vector<std::uint8_t>& buffer, std::string_view piece) {
    if (buffer.size() + piece.size() > buffer.capacity()) {
        std::vector<std::uint8_t> bigger;
        // At least doubles the room, so a body arriving in many pieces is moved only a few times.
        // The insert at the end then fits the capacity and cannot reallocate, which would free the
        // old bytes unwiped.
        bigger.reserve(std::max(buffer.capacity() * 2, buffer.size() + piece.size()));
        bigger.insert(bigger.end(), buffer.begin(), buffer.end());
        fleet::credentials::secret::wipe_buffer(buffer);
        buffer = std::move(bigger);
    }
    buffer.insert(buffer.end(), piece.begin(), piece.end());
}

struct Idle {
    outgoing::Connection connection;
    std::chrono::steady_clock::time_point since;
};

// The kind decides two things in attempt: Get and Mint may use a kept connection and be sent a
// second time, and Change has its own failure, Unanswered, for when the request may have arrived.
enum class Kind { Get, Change, Mint, Convert };

// How far one exchange got, for a change that ran out of time.
struct Progress {
    bool connected = false;
};

// The connections kept open, held per execution context by a service of
// that context: sockets belong to their context, and the service's shutdown
// closes them while the context is still whole, however long the transports
// that kept them live.
class IdleKeeper final : public asio::execution_context::service {
  public:
    // Asio finds the service in a context by this id, so there is one keeper per execution
    // context.
    static inline asio::execution_context::id id;

    explicit IdleKeeper(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    // Hands out the connection kept last, the one least likely to have been closed by the server.
    // It leaves the list, so no two exchanges can hold it at once. Nothing comes back when the key
    // is unknown or all its connections have expired.
    std::optional<outgoing::Connection> take(const std::string& key,
                                             std::chrono::steady_clock::duration idle_limit) {
        const auto now = std::chrono::steady_clock::now();
        // Stands outside the locked block so that the expired connections are closed after the
        // mutex is released.
        std::vector<Idle> expired;
        std::optional<outgoing::Connection> out;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(key);
            if (it == idle_.end()) {
                return std::nullopt;
            }
            auto& list = it->second;
            // keep appends at the back, so the front is the oldest and the loop can stop at the
            // first one still young enough. A connection idle for exactly the limit is already
            // expired.
            while (!list.empty() && now - list.front().since >= idle_limit) {
                expired.push_back(std::move(list.front()));
                list.erase(list.begin());
            }
            if (!list.empty()) {
                out = std::move(list.back().connection);
                list.pop_back();
            }
        }
        return out;
    }

    void keep(const std::string& key, outgoing::Connection c, std::size_t most) {
        // Declared before the lock and so destroyed after it: the connections pushed out close
        // without holding up other users of the mutex.
        std::vector<Idle> dropped;
        std::lock_guard lock(mu_);
        auto& list = idle_[key];
        list.push_back(Idle{std::move(c), std::chrono::steady_clock::now()});
        // The oldest go first. With `most` at 32, a 33rd connection pushes out the front one; with
        // `most` at 0 the connection just added is dropped too.
        while (list.size() > most) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
    }

    // Counts what is in the lists, including connections past their idle limit, since those leave
    // only when take is called for their key.
    std::size_t count(std::string_view prefix) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& [key, list] : idle_) {
            if (key.starts_with(prefix)) {
                n += list.size();
            }
        }
        return n;
    }

  private:
    void shutdown() override {
        // Swapped out under the lock and destroyed after it is released, which leaves the map
        // empty.
        std::map<std::string, std::vector<Idle>> dropped;
        std::lock_guard lock(mu_);
        dropped.swap(idle_);
    }

    mutable std::mutex mu_;
    std::map<std::string, std::vector<Idle>> idle_;
};

// Numbers the transports of the process so that two of them on one context never share
// connections, as their roots and address policies may differ.
std::atomic<std::uint64_t> next_transport{1};

}  // namespace

// make fills this in; afterwards the hosts, policy and settings are only read here, while tokens
// and live are handed out by reference. Running exchanges hold it by shared pointer, so it
// outlasts the Transport that started them.
struct Transport::State {
    std::vector<std::string> hosts;
    targets::AddressPolicy policy;
    Settings settings;
    Tokens tokens;
    live::Live live;
    // Keys of kept connections begin with it.
    std::string id = fmt::format("{}|", next_transport.fetch_add(1));
};

namespace {

// The service is created on first use in a context. The result depends on the executor, so a
// connection is kept where it was used.
IdleKeeper& keeper(const asio::any_io_executor& ex) {
    return asio::use_service<IdleKeeper>(asio::query(ex, asio::execution::context));
}

}  // namespace

Limits Limits::of(const outgoing::Head& head) {
    return Limits{number(head, "x-ratelimit-remaining"), signed_number(head, "x-ratelimit-reset"),
                  number(head, "retry-after")};
}

std::optional<std::uint64_t> number(const outgoing::Head& head, std::string_view name) {
    auto v = first_value(head, name);
    if (!v) {
        return std::nullopt;
    }
    // One sign is dropped at most: "+5" gives 5, while "++5" and a lone "+" give nothing because
    // digits_value refuses them.
    if (v->starts_with('+')) {
        v->remove_prefix(1);
    }
    return digits_value(*v);
}

std::optional<std::int64_t> signed_number(const outgoing::Head& head, std::string_view name) {
    auto v = first_value(head, name);
    if (!v) {
        return std::nullopt;
    }
    bool negative = false;
    if (v->starts_with('+') || v->starts_with('-')) {
        negative = v->front() == '-';
        v->remove_prefix(1);
    }
    auto magnitude = digits_value(*v);
    if (!magnitude) {
        return std::nullopt;
    }
    if (negative) {
        // The negative side reaches one further than the positive. A magnitude of 2^63 is allowed,
        // and the unsigned `0 - 2^63` is again 2^63, which converts to INT64_MIN without a signed
        // overflow.
        if (*magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<Instant> reset_instant(std::optional<std::int64_t> seconds) {
    // Years 1 to 9999, as the hub's instants can be written.
    constexpr std::int64_t least = -62135596800;
    constexpr std::int64_t most = 253402300799;
    // The range is tested before the conversion, so a wild header value never reaches the clock
    // type. 253402300799 is still accepted, and one second more gives nothing.
    if (!seconds || *seconds < least || *seconds > most) {
        return std::nullopt;
    }
    return Instant(std::chrono::seconds(*seconds));
}

LimitFacts Answer::limit() const {
    return LimitFacts{limits.remaining, limits.retry_after, reset_instant(limits.reset)};
}

std::string_view display(BuildFailed) {
    return "the source transport could not be built";
}

// Port, path and user name in the origin have no influence here, so two origins that differ only
// in those give the same host. An IP address as host gives nothing.
std::optional<std::string> host_name(std::string_view origin) {
    auto u = url::parse(origin);
    if (!u || u->scheme != "https" || !u->host || u->host->kind != url::HostKind::Domain ||
        u->host->name.empty()) {
        return std::nullopt;
    }
    return lower(u->host->name);
}

std::expected<Transport, BuildFailed> Transport::make(const std::vector<std::string>& origins,
                                                      targets::AddressPolicy policy,
                                                      Settings settings) {
    // Unreadable extra roots are the one reason for make to fail, found here before any connection
    // is tried.
    if (!outgoing::roots_readable(settings.extra_roots)) {
        return std::unexpected(BuildFailed::BuildFailed);
    }
    auto st = std::make_shared<State>();
    for (const auto& o : origins) {
        // An origin without a usable host is skipped without an error. The transport is still
        // built, and `url` then gives nothing for that origin.
        if (auto h = host_name(o)) {
            st->hosts.push_back(std::move(*h));
        }
    }
    st->policy = std::move(policy);
    st->settings = std::move(settings);
    // Reads the lanes from the state, since `settings` has just been moved from.
    st->live.pace = live::pace::Pace(st->settings.lanes);
    return Transport(std::move(st));
}

// Builds the address as text, then parses it again and compares. An origin with a user name or
// password is refused, and its own query or fragment is not carried over. With the base
// "/api/v3/", the path "/repos" and a query of page = 2, the address ends in
// "/api/v3/repos?page=2".
std::optional<std::string> Transport::url(std::string_view origin,
                                          const source_exchange::Request& request) const {
    auto o = url::parse(origin);
    if (!o || o->scheme != "https" || !o->host || o->host->kind != url::HostKind::Domain ||
        !o->username.empty() || !o->password.empty()) {
        return std::nullopt;
    }
    const std::string host = lower(o->host->name);
    if (std::find(state_->hosts.begin(), state_->hosts.end(), host) == state_->hosts.end()) {
        return std::nullopt;
    }
    if (!acceptable_path(request.path)) {
        return std::nullopt;
    }
    const std::string base = trimmed_path(*o);
    std::string text = fmt::format("https://{}", o->host_text());
    text += base;
    text += request.path;
    if (!request.query.empty()) {
        text += '?';
        bool first = true;
        for (const auto& [name, value] : request.query) {
            if (!first) {
                text += '&';
            }
            first = false;
            form_encode(text, name);
            text += '=';
            form_encode(text, value);
        }
    }
    // Parsing can normalize what was joined above, so the outcome is checked and not the parts:
    // same scheme, host and port, no fragment, and a path still below the base. The slash after
    // `base` keeps "/api/v30" from passing as "/api/v3".
    auto made = url::parse(text);
    if (!made || made->scheme != o->scheme || !made->host || lower(made->host->name) != host ||
        port_of(*made) != port_of(*o) || made->fragment ||
        !made->pathname().starts_with(base + "/")) {
        return std::nullopt;
    }
    return made->href();
}

std::optional<std::string> Transport::bearer(std::string_view token) {
    for (const char ch : token) {
        const auto c = static_cast<unsigned char>(ch);
        // Control characters other than tab are refused, above all CR and LF, which would end the
        // header line and let the token start another one.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80)) {
            return std::nullopt;
        }
    }
    std::string out;
    // "Bearer " has 7 characters. With the full length reserved, the appends below do not
    // reallocate and leave part of the token in freed memory.
    out.reserve(7 + token.size());
    out += "Bearer ";
    out += token;
    return out;
}

Tokens& Transport::tokens() const {
    return state_->tokens;
}

live::Live& Transport::live() const {
    return state_->live;
}

std::size_t Transport::idle_connections(const asio::any_io_executor& ex) const {
    return keeper(ex).count(state_->id);
}

namespace {

// One request in parts, held by shared pointer so that target, authorization and body are wiped
// once, when the last user lets go.
struct Call {
    Kind kind = Kind::Get;
    std::string method;
    std::string host;  // lower case
    std::uint16_t port = 443;
    std::string host_line;
    std::string target;
    std::optional<std::string> authorization;
    // Only a view: the callers pass string constants, which outlive the call.
    std::string_view accept;
    std::optional<std::string> body;

    ~Call() {
        source_exchange::wipe_text(target);
        if (authorization) {
            source_exchange::wipe_text(*authorization);
        }
        if (body) {
            source_exchange::wipe_text(*body);
        }
    }

    // A fresh request each time: sending one takes it.
    outgoing::Request request() const {
        outgoing::Request r;
        r.method = method;
        r.target = target;
        r.host = host_line;
        if (authorization) {
            r.headers.push_back({"authorization", *authorization});
        }
        r.headers.push_back({"accept", std::string(accept)});
        r.headers.push_back({"x-github-api-version", std::string(api_version)});
        // An absent body and an empty one differ: convert and mint set an empty body, which is
        // passed on without a content type.
        if (body) {
            if (!body->empty()) {
                r.headers.push_back({"content-type", "application/json"});
            }
            r.body = *body;
        }
        r.keep_alive = true;
        return r;
    }
};

enum class Read { Whole, TooLarge };

// Takes over the response once its head has arrived. A body over the limit is no failure: the
// answer comes back with status, limits and link but without a body. The connection is kept only
// after a body read to its end.
asio::awaitable<std::expected<Answer, SendFailure>> read_answer(
    std::shared_ptr<Transport::State> st, outgoing::Response response, std::string key,
    bool change) {
    Answer a;
    a.status = static_cast<std::uint16_t>(response.status());
    a.limits = Limits::of(response.head());
    // A link header with bytes outside visible ASCII is left out, and the rest of the answer
    // stands.
    if (auto link = response.header("link"); link && visible(*link)) {
        a.link = std::string(*link);
    }
    const std::size_t limit = st->settings.body_limit;
    const auto declared = response.content_length();
    // Decided from the declared length before any of the body is read. It also bounds the
    // allocation below, which trusts that length.
    if (declared && *declared > limit) {
        co_return a;
    }
    std::vector<std::uint8_t> buffer;
    if (declared) {
        // Read straight into room for the whole body, as much at a time as
        // the connection gives: a body of megabytes takes no pieces to copy
        // and wipe.
        buffer.resize(static_cast<std::size_t>(*declared));
        std::size_t filled = 0;
        for (;;) {
            std::span<char> room(reinterpret_cast<char*>(buffer.data()) + filled,
                                 buffer.size() - filled);
            // Past the body's length, one byte of room to see its end.
            char end = 0;
            if (room.empty()) {
                room = std::span<char>(&end, 1);
            }
            auto got = co_await response.read_into(room);
            // A byte that lands in `end` means more came than was declared, and that counts as a
            // failed read. For a body of 5 bytes read as 3 and 2, the third read goes to `end` and
            // must give 0.
            if (!got || (*got != 0 && room.data() == &end)) {
                fleet::credentials::secret::wipe_buffer(buffer);
                co_return std::unexpected(change ? SendFailure::Unanswered
                                                 : SendFailure::Unreachable);
            }
            if (*got == 0) {
                break;
            }
            filled += *got;
        }
        buffer.resize(filled);
    } else {
        for (;;) {
            auto piece = co_await response.chunk();
            if (!piece) {
                fleet::credentials::secret::wipe_buffer(buffer);
                co_return std::unexpected(change ? SendFailure::Unanswered
                                                 : SendFailure::Unreachable);
            }
            if (!*piece) {
                break;
            }
            std::string& bytes = **piece;
            // Checked before the piece is added, so the buffer never exceeds the limit. A body of
            // exactly the limit passes; one byte more wipes what was gathered.
            if (buffer.size() + bytes.size() > limit) {
                source_exchange::wipe_text(bytes);
                fleet::credentials::secret::wipe_buffer(buffer);
                co_return a;
            }
            append_wiped(buffer, bytes);
            source_exchange::wipe_text(bytes);
        }
    }
    a.body = Secret::adopt(std::move(buffer));
    // Comes after the body has been read to its end; what release gives back goes under the same
    // key that attempt looks up.
    if (auto kept = std::move(response).release()) {
        auto ex = co_await asio::this_coro::executor;
        keeper(ex).keep(key, std::move(*kept), st->settings.idle_per_address);
    }
    co_return a;
}

// Names are resolved and checked on each call, even when a kept connection is then used, so the
// address policy is applied every time.
asio::awaitable<std::expected<Answer, SendFailure>> attempt(std::shared_ptr<Transport::State> st,
                                                            std::shared_ptr<const Call> call,
                                                            std::shared_ptr<Progress> progress) {
    const bool change = call->kind == Kind::Change;
    if (std::find(st->hosts.begin(), st->hosts.end(), call->host) == st->hosts.end()) {
        // The host is not an allowed source.
        co_return std::unexpected(SendFailure::Unreachable);
    }
    auto addresses =
        co_await targets::resolve_checked(call->host, call->port, st->policy, st->settings.names);
    if (!addresses || addresses->empty()) {
        co_return std::unexpected(SendFailure::Unreachable);
    }
    // Kept connections are used again on the context that made them, by the
    // same name at the same vetted addresses.
    auto ex = co_await asio::this_coro::executor;
    IdleKeeper& idle = keeper(ex);
    // The addresses are part of the key in the order they were resolved. When a name moves to
    // other addresses, its old connections no longer match and simply age.
    std::string key = fmt::format("{}{}|{}", st->id, call->host, call->port);
    for (const auto& a : *addresses) {
        key += '|';
        key += a.address().to_string();
    }

    // Only a GET or a mint goes on a kept connection: when it fails there
    // (the server may have closed it meanwhile), it is sent once more on a
    // new one. A change or a conversion is never sent twice.
    if (call->kind == Kind::Get || call->kind == Kind::Mint) {
        if (auto kept = idle.take(key, st->settings.idle_limit)) {
            progress->connected = true;
            auto sent = co_await outgoing::send(std::move(*kept), call->request());
            // Only a failed send falls through to a new connection. Once a reply has begun, a
            // failure while reading it is final.
            if (sent) {
                co_return co_await read_answer(st, std::move(*sent), key, change);
            }
        }
    }

    outgoing::Tls tls;
    tls.peer = call->host;
    tls.system_roots = st->settings.system_roots;
    tls.extra_roots = st->settings.extra_roots;
    // Every call carries a token or the App's key, and a conversion brings
    // the App's key back.
    tls.cleanse = true;
    // The addresses just vetted are passed on, while the TLS peer stays the host name.
    outgoing::Destination to{*addresses, tls, st->settings.connect_limit};
    auto sent = co_await outgoing::send(std::move(to), call->request());
    if (!sent) {
        // Failing to connect or to finish the TLS handshake comes before the request is written,
        // so even a change is then Unreachable. At a later stage the source may have it, and a
        // change becomes Unanswered.
        const auto stage = sent.error().stage;
        const bool before = stage == outgoing::Stage::Connect || stage == outgoing::Stage::Tls;
        if (!before) {
            progress->connected = true;
        }
        co_return std::unexpected(change && !before ? SendFailure::Unanswered
                                                    : SendFailure::Unreachable);
    }
    progress->connected = true;
    co_return co_await read_answer(st, std::move(*sent), key, change);
}

asio::awaitable<std::expected<Answer, SendFailure>> perform(std::shared_ptr<Transport::State> st,
                                                            std::shared_ptr<const Call> call) {
    auto progress = std::make_shared<Progress>();
    const auto limit = st->settings.whole_limit;
    // One limit spans resolving, connecting, a possible second sending and reading the whole body;
    // none of these gets a fresh allowance.
    auto done = co_await runtime::timeout(limit, attempt(st, call, progress));
    if (!done) {
        const bool change = call->kind == Kind::Change;
        co_return std::unexpected(change && progress->connected ? SendFailure::Unanswered
                                                                : SendFailure::Unreachable);
    }
    co_return std::move(*done);
}

// The call's parts from an address made by `url`; nothing for another one.
std::optional<std::shared_ptr<Call>> call_to(std::string_view address, Kind kind,
                                             std::string method, std::string_view accept) {
    auto u = url::parse(address);
    if (!u || u->scheme != "https" || !u->host || u->host->kind != url::HostKind::Domain) {
        return std::nullopt;
    }
    auto call = std::make_shared<Call>();
    call->kind = kind;
    call->method = std::move(method);
    call->host = lower(u->host->name);
    call->port = port_of(*u);
    call->host_line = u->host_text();
    // Path and query only: the host travels apart in `host_line`, and a fragment is not sent.
    call->target = u->pathname() + u->search();
    call->accept = accept;
    return call;
}

}  // namespace

asio::awaitable<std::expected<Answer, SendFailure>> Transport::get(std::string address,
                                                                   SharedToken token) const {
    auto call = call_to(address, Kind::Get, "GET", github_json);
    // A null token gives no header value, so the call ends as Refused before anything is sent.
    auto value = token ? bearer(token->text()) : std::nullopt;
    if (!call || !value) {
        co_return std::unexpected(SendFailure::Refused);
    }
    (*call)->authorization = std::move(value);
    co_return co_await perform(state_, std::move(*call));
}

asio::awaitable<std::expected<Answer, SendFailure>> Transport::change(
    std::string address, SharedToken token, source_exchange::change::Method method,
    std::optional<std::string> body) const {
    auto call = call_to(address, Kind::Change,
                        std::string(source_exchange::change::method_text(method)), github_json);
    auto value = token ? bearer(token->text()) : std::nullopt;
    if (!call || !value) {
        // The body has not reached a Call yet, whose destructor would wipe it, so it is wiped
        // here.
        if (body) {
            source_exchange::wipe_text(*body);
        }
        co_return std::unexpected(SendFailure::Refused);
    }
    (*call)->authorization = std::move(value);
    (*call)->body = std::move(body);
    co_return co_await perform(state_, std::move(*call));
}

asio::awaitable<std::expected<Answer, SendFailure>> Transport::convert(std::string address) const {
    auto call = call_to(address, Kind::Convert, "POST", "application/json");
    if (!call) {
        co_return std::unexpected(SendFailure::Refused);
    }
    (*call)->body = std::string();
    co_return co_await perform(state_, std::move(*call));
}

asio::awaitable<std::expected<Answer, SendFailure>> Transport::mint(std::string address,
                                                                    Secret app_token) const {
    auto call = call_to(address, Kind::Mint, "POST", github_json);
    auto value = bearer(app_token.text());
    // The header value must be made first, as it is read from the secret cleared here. Wiping now
    // means the App token is not held in this form while the request runs.
    app_token.wipe();
    if (!call || !value) {
        co_return std::unexpected(SendFailure::Refused);
    }
    (*call)->authorization = std::move(value);
    (*call)->body = std::string();
    co_return co_await perform(state_, std::move(*call));
}

}  // namespace hub::engine::sources::acquisition::transport
