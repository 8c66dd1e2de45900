/*
 * Sends one conversion request and sorts its outcome into a converted App or a ConvertFailure. The
 * checks run from no answer, through limits and status ranges, to the body, and the first match
 * decides. It does not repeat the request itself; the retry flag leaves that to the caller.
 */
#include "engine/sources/acquisition/conversion.hpp"

#include "engine/sources/live/budget.hpp"

namespace hub::engine::sources::acquisition::conversion {

namespace asio = boost::asio;

std::string_view display(ConvertKind k) {
    switch (k) {
        case ConvertKind::CodeRefused:
            return "the source refused the code";
        case ConvertKind::Limited:
            return "the source limits requests";
        case ConvertKind::Unreachable:
            return "the source could not be reached";
        case ConvertKind::Unusable:
            return "the source's reply to the conversion could not be used";
        case ConvertKind::CannotMake:
            return "the source cannot make an App for the operator";
    }
    return "the source's reply to the conversion could not be used";
}

asio::awaitable<std::expected<source_exchange::Converted, ConvertFailure>> once(
    Transport transport, std::string address, Reader reader, clock::Instant now) {
    using K = ConvertKind;
    auto answer = co_await transport.convert(std::move(address));
    if (!answer) {
        // No answer and a 5xx status are the two outcomes marked for retry.
        co_return std::unexpected(ConvertFailure{K::Unreachable, true, {}});
    }
    // Must precede the 4xx check, or a 429 would be reported as a refused code.
    if (auto until = live::budget::limited_until(answer->status, answer->limits, now)) {
        co_return std::unexpected(ConvertFailure{K::Limited, false, *until});
    }
    if (answer->status >= 400 && answer->status <= 499) {
        co_return std::unexpected(ConvertFailure{K::CodeRefused, false, {}});
    }
    if (answer->status >= 500 && answer->status <= 599) {
        co_return std::unexpected(ConvertFailure{K::Unreachable, true, {}});
    }
    // Only 201 counts as success here: a 200 with a good body is still Unusable.
    if (answer->status != 201 || !answer->body || reader == nullptr) {
        co_return std::unexpected(ConvertFailure{K::Unusable, false, {}});
    }
    auto converted = reader(answer->body->text());
    if (!converted) {
        co_return std::unexpected(ConvertFailure{K::Unusable, false, {}});
    }
    co_return std::move(*converted);
}

}  // namespace hub::engine::sources::acquisition::conversion
