#pragma once

// Reading one installation record from the outcome of its GET.

#include <expected>
#include <string_view>
#include <variant>

#include "engine/sources/acquisition/transport.hpp"
#include "source_exchange/registration.hpp"

namespace hub::engine::sources::acquisition::installations {

// The reply could not be used (too large, or not an installation record).
struct UnusableReply {};

using Reader = std::expected<source_exchange::Installation, source_exchange::Problem> (*)(
    std::string_view body);

template <class Earlier>
std::expected<source_exchange::Installation, std::variant<Earlier, UnusableReply>> read(
    std::expected<transport::Answer, Earlier> outcome, Reader reader) {
    using Failure = std::variant<Earlier, UnusableReply>;
    if (!outcome) {
        return std::unexpected(Failure(std::in_place_index<0>, std::move(outcome.error())));
    }
    if (!outcome->body || reader == nullptr) {
        return std::unexpected(Failure(UnusableReply{}));
    }
    auto record = reader(outcome->body->text());
    outcome->body->wipe();
    if (!record) {
        return std::unexpected(Failure(UnusableReply{}));
    }
    return *record;
}

}  // namespace hub::engine::sources::acquisition::installations
