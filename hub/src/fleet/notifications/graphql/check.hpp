#pragma once

// A check's notification choices through the API: the mutation
// `setCheckNotifications` with its input `CheckNotificationsInput`. The
// check's channel set and resend setting are replaced together in one
// transaction, and the answer is what is stored after the commit.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/notifications/model.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "pg/session.hpp"

namespace hub::fleet::notifications::graphql::check {

using Resolved = std::expected<::graphql::Output, ::graphql::Error>;

inline constexpr std::uint32_t kMostResendBeats = 1000;

// The choices as parsed: the ids in input order without repeats, and the
// resend setting (0: never).
struct Choices {
    std::vector<ChannelId> channel_ids;
    std::uint16_t resend_every_beats = 0;
};

// `CheckNotificationsInput` as the caller wrote it; an absent or null
// resend setting is 0.
struct CheckInput {
    std::vector<std::string> channel_ids;
    std::optional<std::int32_t> resend_every_beats;

    // The choices, or the problems: `channelIds` first, then
    // `resendEveryBeats`.
    std::expected<Choices, std::vector<api_errors::FieldError>> parse() const;
};

// An unknown channel: VALIDATION at `channelIds`, "Choose channels that
// exist."; an unknown check: NOT_FOUND "No such check."; else `to_graphql`.
api_errors::ApiError refusal(Error e);

// Stores the check's resend setting, also when it is 0.
boost::asio::awaitable<std::expected<void, Error>> write_check_settings(pg::Executor tx,
                                                                        CheckId check,
                                                                        std::uint16_t every);

// `CheckNotificationsInput` and the object the mutation answers.
void register_types(::graphql::SchemaBuilder& builder);

boost::asio::awaitable<Resolved> set(const ::graphql::ResolveContext& ctx);

}  // namespace hub::fleet::notifications::graphql::check
