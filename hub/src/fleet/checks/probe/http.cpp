/*
 * Runs an HTTP check as a coroutine. First prepare turns the configuration and secrets into a
 * parsed URL and finished header lines, so a bad setting fails before any request. Then probe
 * loops over hops: it resolves the host, sends, and either follows a redirect that
 * redirect_refusal lets through or judges the answer by status, keyword and JSON, in that order.
 * The chain of URLs, the method and the body carry over from hop to hop. Prepared owns the header
 * lines and overwrites their values when the probe ends.
 */
#include "fleet/checks/probe/http.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "fleet/checks/probe/resolve.hpp"
#include "fleet/checks/probe/tls.hpp"
#include "fleet/checks/probe/utf8.hpp"
#include "json/pointer.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace hub::fleet::checks::probe::http {

namespace asio = boost::asio;
using config::http::AuthKind;
using config::http::HttpConfig;
using config::secrets::HttpSecrets;
using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

namespace {

// Resizing to the capacity does not reallocate, and it brings bytes left from an earlier, longer
// value into the range that is overwritten. A plain memset here could be optimised away.
void wipe(std::string& s) {
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// One header line of the request, sent only to the check's own origin.
struct Line {
    std::string name;
    std::string value;
    bool secret = false;
};

struct Prepared {
    url::Url url;
    std::vector<Line> lines;
    bool secrets_attached = false;

    Prepared() = default;
    // Moving leaves the source's vector empty, so its destructor has nothing to wipe; a copy would
    // put the secrets in memory twice.
    Prepared(Prepared&&) = default;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    // Also runs on the early returns of prepare, so lines collected before a failure are wiped.
    ~Prepared() {
        for (auto& l : lines) {
            wipe(l.value);
        }
    }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bit 0x20 folds ASCII letters: 'T' (0x54) and 't' (0x74) both become 0x74.
        if ((a[i] | 0x20) != (b[i] | 0x20)) {
            return false;
        }
    }
    return true;
}

// Lines that frame the message belong to the client alone: a configured one
// would let the check's settings split or stretch the request.
bool framing_header(std::string_view name) {
    for (const auto f : {"content-length", "transfer-encoding", "connection", "te", "upgrade",
                         "trailer", "keep-alive"}) {
        if (equals_ignoring_case(name, f)) {
            return true;
        }
    }
    return false;
}

// Appends the base64 form of the bytes, with no copy left behind.
void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t at = out.size();
    // Four characters for each started group of 3 bytes, plus the NUL that EVP_EncodeBlock adds.
    // For 5 bytes that is 4 * (7 / 3) + 1 = 9; the call returns 8 and the last resize drops the
    // NUL. The caller reserves this room beforehand, or out would move and leave its old contents
    // in freed memory.
    out.resize(at + 4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(at + static_cast<std::size_t>(n));
}

std::optional<std::string> origin_of(const url::Url& u) {
    auto o = url::origin(u);
    if (!o) {
        return std::nullopt;
    }
    return url::serialize(*o);
}

// A header configured without a value takes the next entry of secrets->headers, so the entries
// must follow the order of the valueless headers: with A=x, B and C, B gets entry 0 and C entry 1.
// Null secrets or too few entries give SecretMissing.
std::expected<Prepared, Failure> prepare(const HttpConfig& config, const HttpSecrets* secrets,
                                         const targets::AddressPolicy& policy) {
    Prepared p;
    auto parsed = url::parse(config.url);
    if (!parsed) {
        return std::unexpected(Failure(Reason::BadConfig));
    }
    p.url = std::move(*parsed);
    if (!url_permitted(p.url, policy)) {
        return std::unexpected(Failure(Reason::NotPermitted));
    }
    // Reserved once: a reallocation would leave short secrets behind in the
    // freed storage.
    p.lines.reserve(config.headers.size() + 1);
    std::size_t next_secret = 0;
    for (const auto& h : config.headers) {
        if (!outgoing::is_token(h.name) || framing_header(h.name)) {
            return std::unexpected(Failure(Reason::BadConfig));
        }
        Line line{h.name, {}, !h.value.has_value()};
        if (h.value) {
            line.value = *h.value;
        } else {
            if (secrets == nullptr || next_secret >= secrets->headers.size()) {
                return std::unexpected(Failure(Reason::SecretMissing));
            }
            const auto text = secrets->headers[next_secret++].text();
            if (!utf8::valid(text)) {
                return std::unexpected(Failure(Reason::BadConfig));
            }
            line.value.assign(text);
            p.secrets_attached = true;
        }
        // Judged while line still holds the value, but acted on after the push, so that a rejected
        // secret is already in p and its destructor wipes it.
        const bool usable = outgoing::is_field_value(line.value);
        p.lines.push_back(std::move(line));
        // A short string lives inside the object, so moving it copies the characters and can leave
        // the secret behind here.
        wipe(line.value);
        if (!usable) {
            return std::unexpected(Failure(Reason::BadConfig));
        }
    }
    if (config.auth.kind != AuthKind::None) {
        const bool basic = config.auth.kind == AuthKind::Basic;
        const auto* secret = secrets == nullptr ? nullptr
                             : basic ? (secrets->password ? &*secrets->password : nullptr)
                                     : (secrets->bearer_token ? &*secrets->bearer_token : nullptr);
        if (secret == nullptr) {
            return std::unexpected(Failure(Reason::SecretMissing));
        }
        if (!utf8::valid(secret->text())) {
            return std::unexpected(Failure(Reason::BadConfig));
        }
        Line line{"Authorization", {}, true};
        // Written in place, with room reserved first, so that no copy of
        // the secret is left in freed memory.
        if (basic) {
            std::string pair;
            pair.reserve(config.auth.username.size() + 1 + secret->size());
            pair += config.auth.username;
            pair += ':';
            pair += secret->text();
            // Six for "Basic ", then the base64 text and its NUL: a pair of 5 bytes needs 6 + 8 +
            // 1 = 15.
            line.value.reserve(6 + 4 * ((pair.size() + 2) / 3) + 1);
            line.value = "Basic ";
            append_base64(line.value, pair);
            wipe(pair);
        } else {
            line.value.reserve(7 + secret->size());
            line.value = "Bearer ";
            line.value += secret->text();
        }
        const bool usable = outgoing::is_field_value(line.value);
        p.lines.push_back(std::move(line));
        wipe(line.value);
        if (!usable) {
            return std::unexpected(Failure(Reason::BadConfig));
        }
        p.secrets_attached = true;
    }
    return p;
}

// Both ends of a range count, and an empty list accepts no status.
bool in_ranges(const HttpConfig& config, unsigned status) {
    for (const auto& r : config.acceptedStatus) {
        if (status >= r.from && status <= r.to) {
            return true;
        }
    }
    return false;
}

// Other 3xx statuses, such as 304, go on to the acceptedStatus test.
bool redirect_status(unsigned s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

bool visible_ascii(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c > 126) {
            return false;
        }
    }
    return true;
}

// Expects an Ipv4 or Ipv6 host; other kinds would be read as IPv6. Each 16-bit group goes out high
// byte first: 0x2001 becomes 0x20, 0x01.
outcome::IpAddr literal(const url::Host& h) {
    if (h.kind == url::HostKind::Ipv4) {
        return boost::asio::ip::address_v4(h.ipv4);
    }
    boost::asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<unsigned char>(h.ipv6[i] >> 8);
        b[2 * i + 1] = static_cast<unsigned char>(h.ipv6[i] & 0xff);
    }
    return boost::asio::ip::address_v6(b);
}

std::string method_text(config::http::HttpMethod m) {
    return std::string(config::http::name(m));
}

}  // namespace

// After this passes, the host is present and neither empty nor opaque. The probe relies on that
// when it dereferences hop.host and hands a host that is not a domain to literal.
bool url_permitted(const url::Url& u, const targets::AddressPolicy& policy) {
    if (u.scheme != "http" && u.scheme != "https") {
        return false;
    }
    if (!u.host || u.host->kind == url::HostKind::Empty || u.host->kind == url::HostKind::Opaque) {
        return false;
    }
    if (u.host->kind == url::HostKind::Ipv4 || u.host->kind == url::HostKind::Ipv6) {
        return policy.permits(literal(*u.host));
    }
    return true;
}

std::optional<Failure> redirect_refusal(const url::Url& next, std::span<const url::Url> earlier,
                                        unsigned max_redirects, bool secrets_attached,
                                        const targets::AddressPolicy& policy) {
    // The first URL counts too, so the size is one more than the redirects already followed. With
    // max_redirects 2 the sizes are 1, 2 and 3 at successive redirects, and the third is refused.
    if (earlier.size() > max_redirects) {
        return Failure(Reason::TooManyRedirects);
    }
    if (next.scheme == "http" && secrets_attached) {
        // The whole chain is searched: once a hop used https, plain http is refused even on an
        // origin that would not get the headers.
        for (const auto& e : earlier) {
            if (e.scheme == "https") {
                return Failure(Reason::InsecureRedirect);
            }
        }
    }
    if (!url_permitted(next, policy)) {
        return Failure(Reason::NotPermitted);
    }
    return std::nullopt;
}

std::optional<Failure> check_json(std::string_view body, std::string_view pointer,
                                  const std::optional<std::string>& expected) {
    auto document = json::parse(body);
    if (!document) {
        return Failure(Reason::BodyNotJson);
    }
    const json::Value* found = json::find(*document, pointer);
    if (found == nullptr) {
        return Failure(Reason::JsonQueryMissing);
    }
    if (!expected) {
        return std::nullopt;
    }
    // A string is compared by its contents without the quotes, other values by their JSON text.
    // Here found points into document, which must still be alive.
    const std::string text =
        found->if_string() != nullptr ? *found->if_string() : json::write(*found);
    if (text != *expected) {
        return Failure(Reason::JsonMismatch);
    }
    return std::nullopt;
}

Failure classify(const outgoing::Error& e) {
    if (e.os_error()) {
        return Failure::connect(e.code);
    }
    return Failure(Reason::Request);
}

// config and env are taken by value, so they live in the coroutine frame. secrets is read by
// prepare alone, before the first suspension, and must stay valid until then.
asio::awaitable<ProbeResult> probe(HttpConfig config, ProbeEnv env, const HttpSecrets* secrets) {
    auto prepared = prepare(config, secrets, *env.policy);
    if (!prepared) {
        co_return ProbeResult::failed(prepared.error());
    }
    const auto home = origin_of(prepared->url);
    std::vector<url::Url> chain{prepared->url};
    std::string method = method_text(config.method);
    std::optional<std::string> body = config.body;
    // Taken before the first lookup, so the reported time covers name resolution and redirects.
    const auto started = std::chrono::steady_clock::now();

    for (;;) {
        const url::Url hop = chain.back();
        const std::uint16_t port = hop.port.value_or(
            url::default_port(hop.scheme).value_or(hop.scheme == "https" ? 443 : 80));
        outgoing::Destination to;
        if (hop.host->kind == url::HostKind::Domain) {
            auto lookup = resolve::allowed_addresses(hop.host->name, resolve::Family::Any, env);
            auto addresses = co_await std::move(lookup);
            if (!addresses) {
                co_return ProbeResult::failed(addresses.error());
            }
            for (const auto& a : *addresses) {
                to.addresses.emplace_back(a, port);
            }
        } else {
            to.addresses.emplace_back(literal(*hop.host), port);
        }
        // The peer comes from this hop's URL, so after a redirect TLS is given the new host. For
        // http, to.tls stays unset.
        if (hop.scheme == "https") {
            outgoing::Tls tls;
            tls.verify = config.verifyTls;
            if (hop.host->kind == url::HostKind::Domain) {
                tls.peer = hop.host->name;
            } else {
                tls.peer = literal(*hop.host);
            }
            to.tls = std::move(tls);
        }

        outgoing::Request request;
        request.method = method;
        request.target = hop.pathname() + hop.search();
        request.host = hop.host_text();
        // The operator wrote the headers for the check's URL, whatever they
        // hold: a hop to another origin gets none of them.
        if (home && origin_of(hop) == home) {
            // Copied, not moved, because a later hop may need them again: a chain that leaves the
            // origin and returns sends them on the way back too.
            request.headers.reserve(prepared->lines.size());
            for (const auto& line : prepared->lines) {
                request.headers.emplace_back(line.name, line.value);
            }
        }
        request.body = body;

        auto exchange = outgoing::send(std::move(to), std::move(request));
        auto sent = co_await std::move(exchange);
        if (!sent) {
            co_return ProbeResult::failed(classify(sent.error()));
        }
        outgoing::Response& response = *sent;
        const unsigned status = response.status();

        // With maxRedirects 0 a redirect status is judged like other statuses, so a check can
        // accept 301 itself. A Location that is absent or unusable leaves next empty and ends the
        // same way.
        if (redirect_status(status) && config.maxRedirects > 0) {
            const auto location = response.header("Location");
            std::optional<url::Url> next;
            if (location && visible_ascii(*location)) {
                // Relative to the current hop, so "/login" keeps its scheme, host and port.
                if (auto resolved = url::resolve(*location, hop)) {
                    next = std::move(*resolved);
                }
            }
            if (next) {
                if (auto refusal = redirect_refusal(*next, chain, config.maxRedirects,
                                                    prepared->secrets_attached, *env.policy)) {
                    co_return ProbeResult::failed(*refusal);
                }
                // A 303 makes the next request a GET without a body, though HEAD stays HEAD. A
                // POST answered by 301 or 302 becomes a GET as well, while 307 and 308 repeat
                // method and body unchanged.
                if (status == 303) {
                    if (method != "HEAD") {
                        method = "GET";
                    }
                    body.reset();
                } else if ((status == 301 || status == 302) && method == "POST") {
                    method = "GET";
                    body.reset();
                }
                // Added after redirect_refusal has run; adding it earlier would make the redirect
                // count one too high.
                chain.push_back(std::move(*next));
                continue;
            }
        }

        // From here a response arrived: its server and certificate go on the
        // result whatever the judgement.
        auto answered = [&](ProbeResult r) {
            r.address = response.peer().address();
            if (const auto& leaf = response.leaf_certificate()) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(leaf->data());
                if (auto v = tls::validity(std::span(bytes, leaf->size()))) {
                    r.cert_not_after = v->not_after;
                }
            }
            return r;
        };
        // Reads the clock when called, so a keyword or JSON test adds the body's reading time.
        auto took = [&] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - started);
        };

        if (!in_ranges(config, status)) {
            co_return answered(
                ProbeResult::failed(Failure::status(static_cast<std::uint16_t>(status))));
        }
        if (!config.keyword && !config.jsonQuery) {
            co_return answered(ProbeResult::passed(took()));
        }
        auto reading = outgoing::read_capped(response, body_limit);
        auto read = co_await std::move(reading);
        if (!read) {
            // Passing through answered keeps the peer address and certificate date when reading
            // the body fails.
            co_return answered(ProbeResult::failed(classify(read.error())));
        }
        // The keyword is sought in the output of utf8::lossy, while check_json gets the raw bytes.
        // If both tests are configured, both must pass.
        if (config.keyword && utf8::lossy(read->bytes).find(*config.keyword) == std::string::npos) {
            co_return answered(ProbeResult::failed(Reason::KeywordMissing));
        }
        if (config.jsonQuery) {
            if (auto f = check_json(read->bytes, *config.jsonQuery, config.jsonExpected)) {
                co_return answered(ProbeResult::failed(*f));
            }
        }
        co_return answered(ProbeResult::passed(took()));
    }
}

}  // namespace hub::fleet::checks::probe::http
