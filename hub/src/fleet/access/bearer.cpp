/*
 * Puts a bearer token check in front of a route. Each request has its token read from the head,
 * resolved through the pool, compared with the gate's scope and counted for its credential, in
 * that order, and the next handler runs only after all four.
 */
#include "fleet/access/bearer.hpp"

#include <openssl/crypto.h>

#include "fleet/access/crowded.hpp"
#include "fleet/access/identity.hpp"

namespace hub::fleet::access::bearer {

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

// Beast writes HTTP/1.1 as 11. The explicit length of 0 tells the client that no body follows.
http::Response bare(bh::status status) {
    http::Response response{status, 11};
    response.content_length(0);
    return response;
}

// The coroutine owns a share of the gate, but holds the request and next by reference: both must
// live until it has finished.
asio::awaitable<http::Response> gated(std::shared_ptr<const Gate> gate, http::Request& request,
                                      const http::Next& next) {
    auto token = identity::bearer(request.head());
    if (!token) {
        co_return bare(bh::status::unauthorized);
    }
    auto now = gate->clock ? gate->clock->now() : std::chrono::system_clock::now();
    auto resolved = co_await identity::resolve(*token, gate->pool, now, false);
    // Wiped before the first exit below, so that failure, refusal and success all leave no token
    // text in this buffer.
    OPENSSL_cleanse(token->data(), token->size());
    if (!resolved) {
        resolved.error().log();
        const auto kind = resolved.error().kind;
        co_return bare(kind == error::Kind::Unreachable || kind == error::Kind::Cancelled
                           ? bh::status::service_unavailable
                           : bh::status::internal_server_error);
    }
    // An unknown token and one of too small a scope get the same 401, so the client cannot tell
    // which it was.
    if (!*resolved || !enough((*resolved)->scope, gate->needs)) {
        co_return bare(bh::status::unauthorized);
    }
    // Counted only after the scope check, so a token refused above is not counted for its
    // credential here.
    if (const auto kept = request.signed_in((*resolved)->credential()); crowded::refused(kept)) {
        co_return crowded::answer(request.head().version(), kept, (*resolved)->credential());
    }
    auto answer = next(request).task();
    co_return co_await std::move(answer);
}

}  // namespace

// Write passes gates that need Read or Write, Read only those that need Read. No scope passes a
// gate that needs Builder, and a value outside the enum falls through to false.
bool enough(AccessScope has, AccessScope needs) {
    switch (has) {
        case AccessScope::Builder:
            return false;
        case AccessScope::Read:
            return needs == AccessScope::Read;
        case AccessScope::Write:
            return needs == AccessScope::Read || needs == AccessScope::Write;
    }
    return false;
}

http::Layer admit(Gate gate) {
    auto shared = std::make_shared<const Gate>(std::move(gate));
    return [shared](http::Request& request, const http::Next& next) {
        return gated(shared, request, next);
    };
}

}  // namespace hub::fleet::access::bearer
