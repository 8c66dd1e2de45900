#pragma once

// Identifiers of stored records: one distinct type per kind of record, each
// holding one UUID. Kinds never convert into each other.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pg/codec.hpp"
#include "pg/types.hpp"

namespace hub::ids {

using UuidBytes = std::array<std::uint8_t, 16>;

// Why a text is not a UUID (the reader's own reason).
enum class UuidSyntax {
    Length,     // not 32, 36, 38 or 45 characters
    Digit,      // a character that is not a hexadecimal digit
    Hyphen,     // a hyphen missing or misplaced
    Enclosure,  // braces or the urn:uuid: prefix malformed
};

std::string_view display(UuidSyntax s);

struct ParseIdError {
    UuidSyntax source;
    friend bool operator==(const ParseIdError&, const ParseIdError&) = default;
};

// "not a valid id"
std::string_view display(const ParseIdError& e);

// A new UUID version 7 from the process-wide generator: identifiers made
// by one process sort in the order they were made.
UuidBytes new_uuid_v7();

// Reads 32 digits, the hyphenated form, the braced form or the urn:uuid:
// form, digits in either case.
std::expected<UuidBytes, UuidSyntax> parse_uuid(std::string_view text);

// The 36-character hyphenated lower-case form.
std::string print_uuid(const UuidBytes& bytes);

template <class Tag>
struct Id {
    UuidBytes bytes{};

    static Id make() { return Id{new_uuid_v7()}; }

    static std::expected<Id, ParseIdError> parse(std::string_view text) {
        auto u = parse_uuid(text);
        if (!u) {
            return std::unexpected(ParseIdError{u.error()});
        }
        return Id{*u};
    }

    std::string to_string() const { return print_uuid(bytes); }

    friend auto operator<=>(const Id&, const Id&) = default;
};

using DeviceId = Id<struct DeviceTag>;
using SiteId = Id<struct SiteTag>;
using CheckId = Id<struct CheckTag>;
using ChannelId = Id<struct ChannelTag>;
using DeliveryId = Id<struct DeliveryTag>;
using SessionId = Id<struct SessionTag>;
using OperatorId = Id<struct OperatorTag>;
using TokenId = Id<struct TokenTag>;
using ApiKeyId = Id<struct ApiKeyTag>;
using EventId = Id<struct EventTag>;
using WindowId = Id<struct WindowTag>;
using MetricSeriesId = Id<struct MetricSeriesTag>;
using WebInterfaceId = Id<struct WebInterfaceTag>;
using SourceAccountId = Id<struct SourceAccountTag>;
using SourceSecretId = Id<struct SourceSecretTag>;
using SyncRunId = Id<struct SyncRunTag>;
using ProjectId = Id<struct ProjectTag>;
using RepositoryId = Id<struct RepositoryTag>;
using ResourceId = Id<struct ResourceTag>;
using ReleaseId = Id<struct ReleaseTag>;
using BuilderId = Id<struct BuilderTag>;
using BuildJobId = Id<struct BuildJobTag>;

}  // namespace hub::ids

template <class Tag>
struct std::hash<hub::ids::Id<Tag>> {
    std::size_t operator()(const hub::ids::Id<Tag>& id) const noexcept {
        // Version 7 identifiers carry their randomness in the low half.
        std::uint64_t h = 0;
        for (std::size_t i = 8; i < 16; ++i) {
            h = (h << 8) | id.bytes[i];
        }
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

template <class Tag>
struct fmt::formatter<hub::ids::Id<Tag>> : fmt::formatter<std::string_view> {
    auto format(const hub::ids::Id<Tag>& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};

// Identifiers bind as uuid, and a list of one kind as uuid[].
template <class Tag>
struct pg::Codec<hub::ids::Id<Tag>> : pg::MappedCodec<hub::ids::Id<Tag>, pg::Uuid> {
    static pg::Uuid to_stored(const hub::ids::Id<Tag>& id) { return pg::Uuid{id.bytes}; }
    static hub::ids::Id<Tag> from_stored(pg::Uuid u) { return hub::ids::Id<Tag>{u.bytes}; }
};
