#pragma once

// A notice's HTTP request as the egress guard sends it (webhook, ntfy and
// Apprise channels), and the parts of its delivery: the judgement of the
// reply's status, the discarding of a successful reply's body, and the
// failure a client error stands for.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/dispatch/failure.hpp"
#include "outgoing/client.hpp"
#include "url/url.hpp"

namespace hub::fleet::notifications::egress::http {

namespace asio = boost::asio;
using dispatch::failure::Failure;

// A successful reply's body is read until at least this much has arrived.
inline constexpr std::size_t kDiscardLimit = 4096;

// Header values, the body and the URL (a webhook's whole URL is a secret)
// are wiped when the request goes.
struct HttpRequest {
    channels::WebhookMethod method = channels::WebhookMethod::Post;
    url::Url url;
    std::vector<outgoing::Header> headers;  // each name once, compared without case
    std::string body;

    HttpRequest() = default;
    HttpRequest(HttpRequest&&) noexcept = default;
    HttpRequest& operator=(HttpRequest&&) noexcept = default;
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    ~HttpRequest();

    // Puts the header in place of any of the same name, else at the end.
    void set(std::string_view name, std::string value);
    // The value of a header, compared without case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// "POST" or "PUT".
std::string_view method_text(channels::WebhookMethod m);

// Reads and drops the body until it ends, a read fails or kDiscardLimit
// bytes have come; what happens does not matter to the caller.
asio::awaitable<void> discard_reply(outgoing::Response& response);

// A status from 200 to 299 is success; any other is http_status with it.
std::optional<Failure> judge(unsigned status);

// The failure of a client error: TLS (of the handshake or the stream)
// tls_failed; the connect, a reset or an early end connection_failed; a
// reply that cannot be read not_understood.
Failure classify(const outgoing::Error& e);

}  // namespace hub::fleet::notifications::egress::http
