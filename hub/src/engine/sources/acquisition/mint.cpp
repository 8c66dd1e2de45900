/*
 * Exchanges a signed App token for an installation token in one request. Whatever can fail
 * locally, such as an incomplete declaration, a bad address or signing, is settled before anything
 * is sent; then the answer is sorted into a MintedToken or a MintFailure.
 */
#include "engine/sources/acquisition/mint.hpp"

#include "engine/sources/acquisition/verdict.hpp"
#include "engine/sources/live/budget.hpp"

namespace hub::engine::sources::acquisition {

namespace asio = boost::asio;

asio::awaitable<std::expected<MintedToken, MintFailure>> mint(
    Transport transport, const source_exchange::Declaration* declaration, AppKey key,
    clock::Instant now) {
    using K = MintFailure::Kind;
    auto fail = [](K k) { return std::unexpected(MintFailure{k, {}}); };
    if (declaration == nullptr || declaration->mint_path == nullptr ||
        declaration->parse_minted == nullptr) {
        co_return fail(K::Unusable);
    }
    auto request = source_exchange::Request::get(declaration->mint_path(key.installation_id()), {});
    if (!request) {
        co_return fail(K::Unusable);
    }
    auto address = transport.url(declaration->api_origin, *request);
    if (!address) {
        co_return fail(K::Unusable);
    }
    auto app_token = key.signer().token(now);
    if (!app_token) {
        co_return fail(K::Unsigned);
    }
    auto answer = co_await transport.mint(std::move(*address), std::move(*app_token));
    if (!answer) {
        // The transport's own Refused maps to Unusable; K::Refused is kept for a 4xx answer from
        // the source.
        co_return fail(answer.error() == transport::SendFailure::Refused ? K::Unusable
                                                                         : K::Unreachable);
    }
    // A bare 429 is a limit too, not a refused key.
    if (auto until = live::budget::limited_until(answer->status, answer->limits, now)) {
        co_return std::unexpected(MintFailure{K::Limited, *until});
    }
    if (answer->status >= 400 && answer->status <= 499) {
        co_return fail(K::Refused);
    }
    // Any 2xx status with a body goes on to the parser. A 5xx ends here as Unusable, unlike in
    // conversion::once, which calls it Unreachable.
    if (answer->status < 200 || answer->status > 299 || !answer->body) {
        co_return fail(K::Unusable);
    }
    auto minted = declaration->parse_minted(answer->body->text());
    if (!minted) {
        co_return fail(K::Unusable);
    }
    co_return MintedToken{fleet::credentials::secret::Secret(minted->token.text()),
                          minted->expires_at};
}

}  // namespace hub::engine::sources::acquisition
