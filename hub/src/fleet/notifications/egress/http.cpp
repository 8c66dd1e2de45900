/*
 * Sends one HTTP notice and reduces what happens to Sent or a Failure. send_http runs request,
 * which vets the target, connects and waits for the response head, under the full deadline; judge
 * then decides by the status alone, and a success has its body read and thrown away in the time
 * left. Errors of the exchange go through classify, those of the look-up through refusal.
 * HttpRequest wipes the texts it still holds when it is destroyed.
 */
#include "fleet/notifications/egress/http.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "fleet/credentials/secret.hpp"
#include "fleet/notifications/egress.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::notifications::egress {

namespace http {

using credentials::secret::wipe_buffer;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Header values, path, query and body may all carry secrets (a token, a topic, a key, a list of
// URLs), so each is wiped, not just the URL's user name and password.
HttpRequest::~HttpRequest() {
    for (auto& h : headers) {
        wipe_buffer(h.value);
    }
    wipe_buffer(body);
    for (auto& s : url.segments) {
        wipe_buffer(s);
    }
    if (url.query) {
        wipe_buffer(*url.query);
    }
    wipe_buffer(url.username);
    wipe_buffer(url.password);
}

// Keeps a name to one entry: "content-type" replaces "Content-Type" in its place and takes the new
// spelling. The old value is wiped before the assignment, which could otherwise free its buffer
// unwiped.
void HttpRequest::set(std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (same_name(h.name, name)) {
            wipe_buffer(h.value);
            h.name = std::string(name);
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (same_name(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::string_view method_text(channels::WebhookMethod m) {
    return m == channels::WebhookMethod::Put ? "PUT" : "POST";
}

// The limit is checked between pieces, so the last piece may take the total past kDiscardLimit. A
// read error ends the loop just as the end of the body does.
asio::awaitable<void> discard_reply(outgoing::Response& response) {
    std::size_t read = 0;
    while (read < kDiscardLimit) {
        auto piece = co_await response.chunk();
        if (!piece || !*piece) {
            co_return;
        }
        read += (*piece)->size();
    }
}

// A redirect counts as a failure too: 302 comes back as HttpStatus with code 302, which retry does
// not treat as final.
std::optional<Failure> judge(unsigned status) {
    if (status >= 200 && status <= 299) {
        return std::nullopt;
    }
    return Failure{DeliveryReason::HttpStatus, static_cast<std::int32_t>(status), false};
}

Failure classify(const outgoing::Error& e) {
    namespace beast_http = boost::beast::http;
    const auto& category = e.code.category();
    // The stage is tested before the code: a socket error during the TLS handshake is still
    // reported as TlsFailed.
    if (e.stage == outgoing::Stage::Tls) {
        return {DeliveryReason::TlsFailed, std::nullopt, false};
    }
    if (e.stage == outgoing::Stage::Connect) {
        return {DeliveryReason::ConnectionFailed, std::nullopt, false};
    }
    // A peer that goes away mid-exchange ends the TLS stream without its
    // closing message: that is an early end, not a TLS fault.
    if (e.code == asio::ssl::error::stream_truncated || e.code == asio::error::eof ||
        e.code == beast_http::error::end_of_stream ||
        e.code == beast_http::error::partial_message || e.os_error()) {
        return {DeliveryReason::ConnectionFailed, std::nullopt, false};
    }
    // Has to come after the test above: stream_truncated belongs to the stream category and would
    // be reported as a TLS failure here.
    if (category == asio::error::get_ssl_category() ||
        category == asio::ssl::error::get_stream_category()) {
        return {DeliveryReason::TlsFailed, std::nullopt, false};
    }
    return {DeliveryReason::NotUnderstood, std::nullopt, false};
}

}  // namespace http

namespace {

using Clock = std::chrono::steady_clock;

Failure reason(DeliveryReason r, bool transient = false) {
    return Failure{r, std::nullopt, transient};
}

// Each 16-bit piece of an IPv6 address is split high byte first, in network order: 0x2001 gives
// the bytes 0x20 and 0x01.
outgoing::IpAddr literal(const url::Host& h) {
    if (h.kind == url::HostKind::Ipv4) {
        return asio::ip::address_v4(h.ipv4);
    }
    asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<unsigned char>(h.ipv6[i] >> 8);
        b[2 * i + 1] = static_cast<unsigned char>(h.ipv6[i] & 0xff);
    }
    return asio::ip::address_v6(b);
}

// The two reasons differ for retry: TargetNotPermitted ends the tries, Unresolved lets them go on.
Failure refusal(targets::TargetError e) {
    // A name that does not resolve is a look-up's failure, which may pass
    // later; a refused address stays refused.
    if (e == targets::TargetError::Refused) {
        return reason(DeliveryReason::TargetNotPermitted);
    }
    return reason(DeliveryReason::Unresolved);
}

// Vets, connects and sends, up to the response head.
asio::awaitable<std::expected<outgoing::Response, Failure>> request(
    targets::AddressPolicy policy, std::vector<std::string> extra_roots, targets::Overrides names,
    http::HttpRequest req) {
    // A reference into req, so req.url must stay in place while the headers and body are moved out
    // below.
    const url::Url& u = req.url;
    // Refused before the look-up, so a URL with another scheme causes no traffic at all.
    if (u.scheme != "https" || !u.host ||
        (u.host->kind != url::HostKind::Domain && u.host->kind != url::HostKind::Ipv4 &&
         u.host->kind != url::HostKind::Ipv6)) {
        co_return std::unexpected(reason(DeliveryReason::BadAddress));
    }
    const std::uint16_t port = u.port.value_or(443);
    const bool named = u.host->kind == url::HostKind::Domain;
    std::string host = named ? u.host->name : literal(*u.host).to_string();
    auto lookup = targets::resolve_checked(host, port, std::move(policy), std::move(names));
    auto resolved = co_await std::move(lookup);
    if (!resolved) {
        co_return std::unexpected(refusal(resolved.error()));
    }
    if (!outgoing::roots_readable(extra_roots)) {
        co_return std::unexpected(reason(DeliveryReason::SetupFailed));
    }
    // Connects to the addresses just vetted; a second look-up of the name could give different
    // ones.
    outgoing::Destination to{std::move(*resolved), outgoing::Tls{}};
    to.tls->extra_roots = std::move(extra_roots);
    // The identity the certificate is checked against: the name for a named host, the address
    // itself for a literal one.
    if (named) {
        to.tls->peer = u.host->name;
    } else {
        to.tls->peer = literal(*u.host);
    }
    outgoing::Request out;
    out.method = std::string(http::method_text(req.method));
    out.target = u.pathname() + u.search();
    out.host = u.host_text();
    out.headers = std::move(req.headers);
    req.headers.clear();
    out.body = std::move(req.body);
    req.body.clear();
    auto exchange = outgoing::send(std::move(to), std::move(out));
    auto sent = co_await std::move(exchange);
    if (!sent) {
        co_return std::unexpected(http::classify(sent.error()));
    }
    co_return std::move(*sent);
}

// Takes the pointer by value, so the coroutine's frame holds a share and the response lives as
// long as the read does.
asio::awaitable<void> discard(std::shared_ptr<outgoing::Response> response) {
    co_await http::discard_reply(*response);
}

}  // namespace

asio::awaitable<std::expected<Sent, Failure>> Egress::send_http(http::HttpRequest req) const {
    const auto deadline = Clock::now() + kDeadline;
    auto work = request(policy, extra_roots, names, std::move(req));
    auto headed = co_await runtime::timeout(kDeadline, std::move(work));
    // Two layers: the outer one is empty when the deadline passed, the inner one holds request's
    // own failure.
    if (!headed) {
        co_return std::unexpected(reason(DeliveryReason::TimedOut));
    }
    if (!*headed) {
        co_return std::unexpected(headed->error());
    }
    auto response = std::make_shared<outgoing::Response>(std::move(**headed));
    const unsigned status = response->status();
    if (auto refused = http::judge(status)) {
        co_return std::unexpected(*refused);
    }
    // The body only closes the exchange politely: what happens while it is
    // read, the deadline included, does not change the outcome.
    const auto left = deadline - Clock::now();
    // The deadline was fixed at the start, so a head that took 3 of the 8 seconds leaves at most 5
    // for the body; with nothing left the read is skipped.
    if (left > Clock::duration::zero()) {
        auto reading = discard(response);
        co_await runtime::timeout(left, std::move(reading));
    }
    co_return Sent{status};
}

}  // namespace hub::fleet::notifications::egress
