#pragma once

// The notification area's records as the hub holds them: channels, a
// check's choices and decision state, the installation's settings, and the
// area's one error type. Each is made from its stored row by a conversion
// that refuses stored words and numbers it does not know.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <status.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/credentials/error.hpp"
#include "ids.hpp"
#include "pg/error.hpp"
#include "pg/types.hpp"

namespace hub::fleet::notifications {

using hub::status::Status;
using ids::ChannelId;
using ids::CheckId;
using ids::DeliveryId;
using Instant = pg::Timestamp;

struct Error {
    enum class Kind {
        Database,
        NameTaken,
        UnknownChannel,
        UnknownCheck,
        Unreadable,
        Credentials,
        SecretsUnbound,
    };
    Kind kind = Kind::Database;
    std::optional<pg::Error> database;        // Database
    std::optional<credentials::Error> vault;  // Credentials

    static Error of(Kind k) { return Error{k, std::nullopt, std::nullopt}; }
    static Error of_database(pg::Error e) {
        return Error{Kind::Database, std::move(e), std::nullopt};
    }
    static Error unreadable() { return of(Kind::Unreadable); }
    static Error of_credentials(credentials::Error e) {
        return Error{Kind::Credentials, std::nullopt, std::move(e)};
    }
    // A database failure by the constraint it names: the channel name, a
    // check's channel or check; any other failure stays Database.
    static Error from(pg::Error e);
};

// "database error", "a stored notification row cannot be read", ...
std::string describe(const Error& e);
// "database", "name_taken", ... "secrets_unbound"
std::string_view kind_word(const Error& e);

enum class ChannelKind { Webhook, Ntfy, Email, Apprise };
std::string_view stored(ChannelKind k);
std::optional<ChannelKind> channel_kind_of(std::string_view word);

struct Channel {
    ChannelId id;
    std::string name;
    ChannelKind kind = ChannelKind::Webhook;
    bool on_by_default = false;
    pg::Json settings;
    std::optional<pg::Bytes> secrets;  // sealed
    std::optional<std::string> title_template;
    std::optional<std::string> body_template;
    Instant created_at;
    Instant updated_at;
};

// Which channels a check notifies (by name, without their sealed secrets)
// and after how many down beats a check that stays down is announced again
// (0: never).
struct CheckNotifications {
    std::vector<Channel> channels;
    std::uint16_t resend_every_beats = 0;
};

enum class ExpirySubject { Certificate, Domain };

struct ExpiryMark {
    Instant not_after;
    std::uint16_t threshold_days = 0;
    ExpirySubject subject = ExpirySubject::Certificate;
    friend bool operator==(const ExpiryMark&, const ExpiryMark&) = default;
};

// What the decision remembers of a check between beats.
struct CheckState {
    std::vector<ExpiryMark> expiry_marks;
    std::uint32_t down_beats = 0;
    std::optional<Status> notified;
    friend bool operator==(const CheckState&, const CheckState&) = default;
};

// From `notified_status`, `down_beats` and `expiry_marks`.
std::expected<CheckState, Error> check_state_of(const std::optional<std::string>& notified,
                                                std::int32_t down_beats, const pg::Json& marks);
// The marks as they are stored.
pg::Json marks_json(const std::vector<ExpiryMark>& marks);

struct InstallationSettings {
    std::vector<std::uint16_t> certificate_days;  // descending
    std::string title_template;
    std::string body_template;
};

std::expected<InstallationSettings, Error> settings_of(const std::vector<std::int32_t>& days,
                                                       std::string title, std::string body);

enum class NotificationKind { Down, Up, StillDown, CertificateExpiry, DomainExpiry, Test };
// "down", "up", "still_down", "certificate_expiry", "domain_expiry", "test"
std::string_view stored(NotificationKind k);
// The kind of a stored word, compared exactly; nothing for any other text.
std::optional<NotificationKind> notification_kind_from_stored(std::string_view word);

// Why a delivery try did not deliver.
enum class DeliveryReason {
    TargetNotPermitted,
    BadAddress,
    SecretUnreadable,
    SetupFailed,
    ConnectionFailed,
    TlsFailed,
    TimedOut,
    HttpStatus,
    NoStarttls,
    SmtpRefused,
    NotUnderstood,
    // The target's host name did not resolve (or not in time).
    Unresolved,
};
// "target_not_permitted", ... "not_understood", "unresolved"
std::string_view stored(DeliveryReason r);
std::optional<DeliveryReason> delivery_reason_from_stored(std::string_view word);

// One entry of the delivery log.
struct Delivery {
    DeliveryId id;
    std::optional<ChannelId> channel_id;  // none once the channel is deleted
    std::string channel_name;
    NotificationKind kind = NotificationKind::Test;
    Instant at;
    bool ok = false;
    std::optional<DeliveryReason> reason;
    std::optional<std::int32_t> code;
};

}  // namespace hub::fleet::notifications
