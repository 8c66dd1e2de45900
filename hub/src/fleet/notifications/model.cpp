/*
 * Converts notification values between their in-memory form and the words, numbers and JSON kept
 * in the database. Enumerators serve as indexes into word tables, so writing is a lookup and
 * reading a search for the position. Reading is strict: an unknown word, a number out of range or
 * a malformed mark makes the whole record fail with the one unreadable error, and no partial value
 * gets out. Database errors are sorted here too, by the constraint they name.
 */
#include "fleet/notifications/model.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <limits>

#include "scalars.hpp"

namespace hub::fleet::notifications {

namespace json = boost::json;

namespace {

// Both this table and kTexts follow the order of Error::Kind: Unreadable is 4, which gives
// "unreadable" here and the row message there. A new kind needs an entry at the same position in
// both, and a missing one would compile as an empty word.
constexpr std::array<std::string_view, 7> kKinds = {
    "database",   "name_taken",  "unknown_channel", "unknown_check",
    "unreadable", "credentials", "secrets_unbound"};
constexpr std::array<std::string_view, 7> kTexts = {
    "database error",
    "a channel with this name already exists",
    "the channel does not exist",
    "the check does not exist",
    "a stored notification row cannot be read",
    "the channel secrets cannot be sealed or opened",
    "the channel secrets were sealed for another target"};
// The position must match the enumerator, as Email is 2 and yields "email". Changing a word here
// makes rows stored with the old one unreadable.
constexpr std::array<std::string_view, 4> kChannelKinds = {"webhook", "ntfy", "email", "apprise"};
constexpr std::array<std::string_view, 6> kNotificationKinds = {
    "down", "up", "still_down", "certificate_expiry", "domain_expiry", "test"};
constexpr std::array<std::string_view, 12> kDeliveryReasons = {
    "target_not_permitted", "bad_address",  "secret_unreadable", "setup_failed",
    "connection_failed",    "tls_failed",   "timed_out",         "http_status",
    "no_starttls",          "smtp_refused", "not_understood",    "unresolved"};

// The caller must name E, which cannot be deduced. Its enumerators have to count up from 0 without
// gaps for the cast to be right.
template <class E, std::size_t N>
std::optional<E> by_word(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// RFC 3339 in UTC with "Z" and the fraction the instant has.
std::string zulu(Instant at) {
    // Relies on the text ending in a six-character UTC offset: "08:00:00+00:00" loses its tail and
    // becomes "08:00:00Z".
    std::string text = scalars::date_time_text(at);
    text.resize(text.size() - 6);  // "+00:00"
    return text + "Z";
}

// All three members must be present; additional ones are ignored.
std::optional<ExpiryMark> mark_of(const json::value& v) {
    const json::object* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    const json::value* subject = o->if_contains("subject");
    const json::value* days = o->if_contains("threshold_days");
    const json::value* not_after = o->if_contains("not_after");
    if (subject == nullptr || days == nullptr || not_after == nullptr || !subject->is_string() ||
        !not_after->is_string()) {
        return std::nullopt;
    }
    ExpiryMark m;
    if (subject->get_string() == "certificate") {
        m.subject = ExpirySubject::Certificate;
    } else if (subject->get_string() == "domain") {
        m.subject = ExpirySubject::Domain;
    } else {
        return std::nullopt;
    }
    // Boost.JSON may hold a whole number as signed or unsigned, so both are accepted. Anything
    // else, such as 14.0 or a string, leaves -1 and is refused below. The unsigned value is
    // bounded before the cast so that a huge one cannot wrap into range.
    std::int64_t n = -1;
    if (days->is_int64()) {
        n = days->get_int64();
    } else if (days->is_uint64() && days->get_uint64() <= 65535) {
        n = static_cast<std::int64_t>(days->get_uint64());
    }
    if (n < 0 || n > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    m.threshold_days = static_cast<std::uint16_t>(n);
    const std::string_view text(not_after->get_string().data(), not_after->get_string().size());
    auto at = scalars::read_date_time(text);
    if (!at) {
        return std::nullopt;
    }
    // Anything finer than a microsecond is dropped.
    m.not_after = std::chrono::time_point_cast<std::chrono::microseconds>(*at);
    return m;
}

}  // namespace

// Uses the kind alone, so details of the nested database or vault error do not appear in the text.
std::string describe(const Error& e) {
    return std::string(kTexts[static_cast<std::size_t>(e.kind)]);
}

std::string_view kind_word(const Error& e) {
    return kKinds[static_cast<std::size_t>(e.kind)];
}

std::string_view stored(ChannelKind k) {
    return kChannelKinds[static_cast<std::size_t>(k)];
}

std::optional<ChannelKind> channel_kind_of(std::string_view word) {
    for (std::size_t i = 0; i < kChannelKinds.size(); ++i) {
        if (kChannelKinds[i] == word) {
            return static_cast<ChannelKind>(i);
        }
    }
    return std::nullopt;
}

std::string_view stored(NotificationKind k) {
    return kNotificationKinds[static_cast<std::size_t>(k)];
}

std::optional<NotificationKind> notification_kind_from_stored(std::string_view word) {
    return by_word<NotificationKind>(kNotificationKinds, word);
}

std::string_view stored(DeliveryReason r) {
    return kDeliveryReasons[static_cast<std::size_t>(r)];
}

std::optional<DeliveryReason> delivery_reason_from_stored(std::string_view word) {
    return by_word<DeliveryReason>(kDeliveryReasons, word);
}

Error Error::from(pg::Error e) {
    // Recognised by the constraint's name alone, whatever the code says.
    if (e.constraint == "channels_name_key") {
        return of(Kind::NameTaken);
    }
    if (e.constraint == "check_channels_channel_id_fkey") {
        return of(Kind::UnknownChannel);
    }
    if (e.constraint == "check_channels_check_id_fkey" ||
        e.constraint == "check_settings_check_id_fkey") {
        return of(Kind::UnknownCheck);
    }
    // Only this fallback keeps the database error itself; the named cases above drop it and carry
    // just their kind.
    return of_database(std::move(e));
}

// A null status is valid and leaves `notified` empty. One bad mark refuses the whole state.
std::expected<CheckState, Error> check_state_of(const std::optional<std::string>& notified,
                                                std::int32_t down_beats, const pg::Json& marks) {
    CheckState state;
    if (notified) {
        auto s = hub::status::from_stored(*notified);
        if (!s) {
            return std::unexpected(Error::unreadable());
        }
        state.notified = *s;
    }
    // Must precede the cast, which would turn -1 into 4294967295 beats.
    if (down_beats < 0) {
        return std::unexpected(Error::unreadable());
    }
    state.down_beats = static_cast<std::uint32_t>(down_beats);
    const json::array* list = marks.if_array();
    if (list == nullptr) {
        return std::unexpected(Error::unreadable());
    }
    for (const json::value& v : *list) {
        auto m = mark_of(v);
        if (!m) {
            return std::unexpected(Error::unreadable());
        }
        // The stored order is kept, and it matters: comparing two states compares their marks
        // position by position.
        state.expiry_marks.push_back(*m);
    }
    return state;
}

// The counterpart of mark_of, so member names and subject words must stay the same in both. An
// empty list becomes an empty array, which reads back as no marks.
pg::Json marks_json(const std::vector<ExpiryMark>& marks) {
    json::array out;
    for (const ExpiryMark& m : marks) {
        json::object o;
        o["subject"] = m.subject == ExpirySubject::Certificate ? "certificate" : "domain";
        o["threshold_days"] = m.threshold_days;
        o["not_after"] = zulu(m.not_after);
        out.push_back(std::move(o));
    }
    return out;
}

std::expected<InstallationSettings, Error> settings_of(const std::vector<std::int32_t>& days,
                                                       std::string title, std::string body) {
    InstallationSettings s;
    for (std::int32_t d : days) {
        // 65535 passes and 65536 is refused, since it would wrap to 0 in the narrower type.
        if (d < 0 || d > std::numeric_limits<std::uint16_t>::max()) {
            return std::unexpected(Error::unreadable());
        }
        s.certificate_days.push_back(static_cast<std::uint16_t>(d));
    }
    // Sorts from largest to smallest whatever the stored order: 7, 30, 14 becomes 30, 14, 7.
    // Duplicates stay.
    std::sort(s.certificate_days.begin(), s.certificate_days.end(), std::greater<>());
    s.title_template = std::move(title);
    s.body_template = std::move(body);
    return s;
}

}  // namespace hub::fleet::notifications
