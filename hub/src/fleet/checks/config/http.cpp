/*
 * Turns the settings of an HTTP check into JSON members and back, and judges whether their values
 * are allowed. Reading goes through deserialize, which refuses unknown members, fills defaults for
 * absent ones and stops at the first problem. It looks at kinds and integer widths only; the
 * tighter limits wait for validate, so a config that was read can still be refused there.
 * serialize writes the member names that deserialize accepts, so the two have to change together.
 * The name tables tie both directions to the enums by position.
 */
#include "fleet/checks/config/http.hpp"

#include <array>

#include "fleet/checks/config/detail/members.hpp"
#include "json/pointer.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::config::http {

namespace {

using detail::refused;
using rules::Reason;
using rules::refuse;

// Indexed by the numeric value of HttpMethod when writing and searched by position when reading,
// so the order must match the enum: Put is 3 and "PUT" stands at position 3. Swapping two entries
// would change what stored documents mean.
constexpr std::string_view method_names[] = {"GET",   "HEAD",   "POST",   "PUT",
                                             "PATCH", "DELETE", "OPTIONS"};
constexpr std::string_view auth_names[] = {"NONE", "BASIC", "BEARER"};

constexpr std::uint32_t min_timeout_ms = 100;
constexpr std::uint32_t max_timeout_ms = 60000;
constexpr std::size_t max_url_bytes = 2048;
// Shared by the header list and the list of accepted status ranges.
constexpr std::size_t max_entries = 20;
constexpr std::size_t max_body_bytes = 65536;
// Bounds both keyword and jsonExpected. Like the other sizes here it counts bytes, so a UTF-8 text
// with multi-byte characters reaches it with fewer characters.
constexpr std::size_t max_body_check_bytes = 1024;
constexpr std::size_t max_pointer_bytes = 512;
constexpr std::size_t max_username_bytes = 256;

Read<HttpHeader> read_header(const json::Value& value) {
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return refused("a header is not an object");
    }
    if (auto k = detail::known_members(*o, {"name", "value"}, "a header"); !k) {
        return std::unexpected(k.error());
    }
    HttpHeader h;
    auto name = detail::text(*o, "name");
    if (!name) {
        return std::unexpected(name.error());
    }
    h.name = std::move(*name);
    // Absent and null both give a header without a value. Whether that is allowed depends on the
    // name, which validate decides.
    auto v = detail::optional_text(*o, "value");
    if (!v) {
        return std::unexpected(v.error());
    }
    h.value = std::move(*v);
    return h;
}

Read<StatusRange> read_range(const json::Value& value) {
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return refused("a status range is not an object");
    }
    if (auto k = detail::known_members(*o, {"from", "to"}, "a status range"); !k) {
        return std::unexpected(k.error());
    }
    // Without a fallback both ends are required in a stored range, although StatusRange has
    // defaults of its own. Both are read before either is checked, so when both are bad the error
    // of from is reported.
    auto from = detail::unsigned_member<std::uint16_t>(*o, "from", std::nullopt);
    auto to = detail::unsigned_member<std::uint16_t>(*o, "to", std::nullopt);
    if (!from) {
        return std::unexpected(from.error());
    }
    if (!to) {
        return std::unexpected(to.error());
    }
    return StatusRange{*from, *to};
}

// Reads a list element by element through read_one; the first refused element refuses the whole
// list. The fallback stands in only for an absent member: without acceptedStatus the range 200 to
// 299 applies, while a stored [] reads as an empty vector and is refused by validate.
template <class T, class F>
Read<std::vector<T>> read_list(const json::Object& document, std::string_view key,
                               std::vector<T> fallback, F read_one) {
    const json::Value* v = document.find(key);
    if (v == nullptr) {
        return fallback;
    }
    const json::Array* a = v->if_array();
    if (a == nullptr) {
        return refused(fmt::format("the member {} is not a list", key));
    }
    std::vector<T> out;
    out.reserve(a->size());
    for (const auto& item : *a) {
        auto one = read_one(item);
        if (!one) {
            return std::unexpected(one.error());
        }
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace

std::string_view name(HttpMethod method) {
    return method_names[static_cast<std::size_t>(method)];
}

// The username is written for Basic only, so the other kinds give an object with nothing but kind,
// such as {"kind":"BEARER"}. As the result also enters the binding of sealed secrets, changing its
// shape changes that binding.
json::Value write_auth(const HttpAuth& auth) {
    json::Object o;
    o.insert("kind", std::string(auth_names[static_cast<std::size_t>(auth.kind)]));
    if (auth.kind == AuthKind::Basic) {
        o.insert("username", auth.username);
    }
    return o;
}

Read<HttpAuth> read_auth(const json::Value& value) {
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return refused("the member auth is not an object");
    }
    auto kind = detail::enum_member<AuthKind>(*o, "kind", auth_names, std::nullopt);
    if (!kind) {
        return std::unexpected(kind.error());
    }
    HttpAuth auth{*kind, {}};
    if (auth.kind == AuthKind::Basic) {
        if (auto k = detail::known_members(*o, {"kind", "username"}, "a Basic sign-in"); !k) {
            return std::unexpected(k.error());
        }
        // Required for Basic, so a missing username is refused here; an empty one still reads and
        // is refused by validate.
        auto user = detail::text(*o, "username");
        if (!user) {
            return std::unexpected(user.error());
        }
        auth.username = std::move(*user);
    }
    return auth;
}

void HttpConfig::serialize(json::Object& d) const {
    d.insert("url", url);
    d.insert("method", std::string(name(method)));
    json::Array hs;
    for (const auto& h : headers) {
        json::Object o;
        o.insert("name", h.name);
        // A secret header is written with an explicit null, which read_header takes back as no
        // value. Both arms are spelled as json::Value because the conditional needs one common
        // type.
        o.insert("value", h.value ? json::Value(*h.value) : json::Value(nullptr));
        hs.emplace_back(std::move(o));
    }
    d.insert("headers", std::move(hs));
    // Unset optional members are left out, and deserialize reads their absence as unset again.
    // Members with a default are written even when they hold it, so a stored document keeps its
    // values if a default changes later.
    if (body) {
        d.insert("body", *body);
    }
    d.insert("maxRedirects", maxRedirects);
    json::Array rs;
    for (const auto& r : acceptedStatus) {
        json::Object o;
        o.insert("from", r.from);
        o.insert("to", r.to);
        rs.emplace_back(std::move(o));
    }
    d.insert("acceptedStatus", std::move(rs));
    if (keyword) {
        d.insert("keyword", *keyword);
    }
    if (jsonQuery) {
        d.insert("jsonQuery", *jsonQuery);
    }
    if (jsonExpected) {
        d.insert("jsonExpected", *jsonExpected);
    }
    d.insert("auth", write_auth(auth));
    d.insert("verifyTls", verifyTls);
    d.insert("timeoutMs", timeoutMs);
}

Read<HttpConfig> HttpConfig::deserialize(const json::Object& d) {
    // "type" is listed although nothing here reads it: it sits in the same object and would
    // otherwise be refused as unknown.
    if (auto k = detail::known_members(
            d,
            {"type", "url", "method", "headers", "body", "maxRedirects", "acceptedStatus",
             "keyword", "jsonQuery", "jsonExpected", "auth", "verifyTls", "timeoutMs"},
            "an http check");
        !k) {
        return std::unexpected(k.error());
    }
    HttpConfig c;
    auto u = detail::text(d, "url");
    if (!u) {
        return std::unexpected(u.error());
    }
    c.url = std::move(*u);
    auto m = detail::enum_member<HttpMethod>(d, "method", method_names, HttpMethod::Get);
    if (!m) {
        return std::unexpected(m.error());
    }
    c.method = *m;
    auto hs = read_list<HttpHeader>(d, "headers", {}, read_header);
    if (!hs) {
        return std::unexpected(hs.error());
    }
    c.headers = std::move(*hs);
    auto rs = read_list<StatusRange>(d, "acceptedStatus", {StatusRange{}}, read_range);
    if (!rs) {
        return std::unexpected(rs.error());
    }
    c.acceptedStatus = std::move(*rs);
    // The four optional texts share one loop through pointers to their fields. The pairs must all
    // have the same type for the braced list to compile, so only fields of type
    // std::optional<std::string> fit in.
    for (auto [key, slot] :
         {std::pair{"body", &c.body}, std::pair{"keyword", &c.keyword},
          std::pair{"jsonQuery", &c.jsonQuery}, std::pair{"jsonExpected", &c.jsonExpected}}) {
        auto t = detail::optional_text(d, key);
        if (!t) {
            return std::unexpected(t.error());
        }
        *slot = std::move(*t);
    }
    // The 8-bit target sets the reading limit at 255: a stored 256 is refused here, while 11 reads
    // and is refused by validate.
    auto redirects = detail::unsigned_member<std::uint8_t>(d, "maxRedirects", 10);
    if (!redirects) {
        return std::unexpected(redirects.error());
    }
    c.maxRedirects = *redirects;
    // An absent auth keeps the default kind None; one that is present must be an object.
    if (const json::Value* a = d.find("auth")) {
        auto auth = read_auth(*a);
        if (!auth) {
            return std::unexpected(auth.error());
        }
        c.auth = std::move(*auth);
    }
    auto tls = detail::boolean(d, "verifyTls", true);
    if (!tls) {
        return std::unexpected(tls.error());
    }
    c.verifyTls = *tls;
    auto t = detail::unsigned_member<std::uint32_t>(d, "timeoutMs", 10000);
    if (!t) {
        return std::unexpected(t.error());
    }
    c.timeoutMs = *t;
    return c;
}

// Rules run in a fixed order and the first broken one is returned with its field name, so a config
// with several problems reports one at a time.
rules::Verdict HttpConfig::validate() const {
    if (timeoutMs < min_timeout_ms || timeoutMs > max_timeout_ms) {
        return refuse(Reason::between(min_timeout_ms, max_timeout_ms), "timeoutMs");
    }
    // Checked before parsing, so the parser gets at most 2048 bytes.
    if (url.size() > max_url_bytes) {
        return refuse(Reason::too_long(max_url_bytes), "url");
    }
    auto parsed = url::parse(url);
    if (!parsed) {
        return refuse(Reason::Invalid, "url");
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return refuse(Reason::NotWeb, "url");
    }
    // A user name or password inside the URL would be stored in plain text with it, and this
    // record must not hold secrets.
    if (!parsed->username.empty() || !parsed->password.empty()) {
        return refuse(Reason::HasCredentials, "url");
    }
    if (!parsed->host || parsed->host->kind == url::HostKind::Empty) {
        return refuse(Reason::Invalid, "url");
    }
    if (headers.size() > max_entries) {
        return refuse(Reason::too_many(max_entries), "headers");
    }
    for (const auto& h : headers) {
        if (auto v = rules::header_name("headers", h.name); !v) {
            return v;
        }
        const bool secret = rules::is_secret_header(h.name);
        // A secret header must come without its value and an ordinary header must have one; the
        // two refusals around the control character test enforce both halves.
        if (h.value && secret) {
            return refuse(Reason::Invalid, "headers");
        }
        if (h.value && rules::has_control_characters(*h.value)) {
            return refuse(Reason::ControlCharacters, "headers");
        }
        if (!h.value && !secret) {
            return refuse(Reason::Missing, "headers");
        }
    }
    if (body && body->size() > max_body_bytes) {
        return refuse(Reason::too_long(max_body_bytes), "body");
    }
    if (maxRedirects > 10) {
        return refuse(Reason::between(0, 10), "maxRedirects");
    }
    if (acceptedStatus.empty()) {
        return refuse(Reason::Empty, "acceptedStatus");
    }
    if (acceptedStatus.size() > max_entries) {
        return refuse(Reason::too_many(max_entries), "acceptedStatus");
    }
    for (const auto& r : acceptedStatus) {
        // Both ends are inclusive: 404 to 404 accepts a single status, while 299 to 200 is refused
        // because the end lies before the start.
        if (r.from < 100 || r.from > 599 || r.to < r.from || r.to > 599) {
            return refuse(Reason::between(100, 599), "acceptedStatus");
        }
    }
    if (auto v = validate_body_checks(); !v) {
        return v;
    }
    // HTTP Basic joins user name and password with a colon, so a colon inside the name would move
    // the split: "a:b" with password "c" would be taken as user "a" with password "b:c".
    if (auth.kind == AuthKind::Basic &&
        (auth.username.empty() || auth.username.size() > max_username_bytes ||
         auth.username.find(':') != std::string::npos)) {
        return refuse(Reason::Invalid, "auth");
    }
    return {};
}

// Covers the three settings that judge the answer's body. Each is optional, and unset ones pass.
rules::Verdict HttpConfig::validate_body_checks() const {
    if (keyword && keyword->size() > max_body_check_bytes) {
        return refuse(Reason::too_long(max_body_check_bytes), "keyword");
    }
    if (jsonQuery && jsonQuery->size() > max_pointer_bytes) {
        return refuse(Reason::too_long(max_pointer_bytes), "jsonQuery");
    }
    if (jsonQuery && !json::is_pointer(*jsonQuery)) {
        return refuse(Reason::Invalid, "jsonQuery");
    }
    if (jsonExpected && jsonExpected->size() > max_body_check_bytes) {
        return refuse(Reason::too_long(max_body_check_bytes), "jsonExpected");
    }
    // An expected value needs a query to say what it is compared with; a query without an expected
    // value is allowed.
    if (jsonExpected && !jsonQuery) {
        return refuse(Reason::Missing, "jsonExpected");
    }
    return {};
}

}  // namespace hub::fleet::checks::config::http
