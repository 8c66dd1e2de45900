/*
 * Records what a check's latest observation means for its notifications and queues the messages
 * that follow from it. The check's state row is locked, a pure-looking decision step gets the old
 * state and settings, and the new state and one outbox row per notice and channel are written
 * through the caller's executor. Nothing here commits, so the caller must supply a transaction and
 * roll it back on an error. Separately, the choices of many checks are read in a few batched
 * queries, and a check can be given the default channels.
 */
#include "fleet/notifications/observe.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "fleet/notifications/choices.hpp"
#include "scalars.hpp"
#include "text.hpp"

namespace hub::fleet::notifications::observe {

namespace json = boost::json;

namespace {

constexpr std::size_t kNameLimit = 200;
constexpr std::size_t kMessageLimit = 500;

// Makes sure there is a row for the next statement to lock; an existing state is left as it is.
constexpr std::string_view kEnsureState =
    "INSERT INTO notifications.check_state (check_id) VALUES ($1) ON CONFLICT DO NOTHING";
// The row lock makes observations of the same check take turns until the transaction ends, so two
// of them cannot decide from the same old state.
constexpr std::string_view kLockState =
    "SELECT notified_status, down_beats, expiry_marks FROM notifications.check_state WHERE "
    "check_id = $1 FOR UPDATE";
constexpr std::string_view kCheckSettings =
    "SELECT check_id, resend_every_beats FROM notifications.check_settings WHERE check_id = "
    "ANY($1)";
constexpr std::string_view kInstallation =
    "SELECT certificate_days, title_template, body_template FROM notifications.settings";
constexpr std::string_view kWriteState =
    "INSERT INTO notifications.check_state (check_id, notified_status, down_beats, expiry_marks) "
    "VALUES ($1, $2, $3, $4) ON CONFLICT (check_id) DO UPDATE SET notified_status = "
    "EXCLUDED.notified_status, down_beats = EXCLUDED.down_beats, expiry_marks = "
    "EXCLUDED.expiry_marks";
// The join is there for the sort by name, an order that callers keep in their own results.
constexpr std::string_view kCheckChannels =
    "SELECT cc.check_id, cc.channel_id FROM notifications.check_channels cc JOIN "
    "notifications.channels c ON c.id = cc.channel_id WHERE cc.check_id = ANY($1) ORDER BY "
    "c.name";
// The sixth value is used twice, so a new row is due from its own creation time, without a delay.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO notifications.outbox (id, channel_id, check_id, kind, payload, created_at, "
    "next_attempt_at) VALUES ($1, $2, $3, $4, $5, $6, $6)";
// A null array lists all channels, while an empty one matches none.
constexpr std::string_view kListChannels =
    "SELECT id, name, kind, on_by_default, settings, secrets, title_template, body_template, "
    "created_at, updated_at FROM notifications.channels WHERE $1::uuid[] IS NULL OR id = ANY($1) "
    "ORDER BY name";

// Takes the error out of the result, which is spent afterwards. It does not look at constraint
// names, so each failure passed here stays a plain database error.
template <class T>
std::unexpected<Error> database(pg::Result<T>& r) {
    return std::unexpected(Error::of_database(std::move(r.error())));
}

// Each check's channel ids in channel name order.
asio::awaitable<std::expected<std::vector<std::pair<CheckId, ChannelId>>, Error>> check_channels(
    pg::Executor db, const std::vector<CheckId>& checks) {
    auto rows = co_await db.query(kCheckChannels, checks);
    if (!rows) {
        co_return database(rows);
    }
    std::vector<std::pair<CheckId, ChannelId>> out;
    for (const pg::Row& row : *rows) {
        auto v = row.as<CheckId, ChannelId>();
        if (!v) {
            co_return database(v);
        }
        out.emplace_back(std::get<0>(*v), std::get<1>(*v));
    }
    co_return out;
}

// A check without a settings row is absent from the map, and the caller has to supply the default.
asio::awaitable<std::expected<std::unordered_map<CheckId, std::uint16_t>, Error>> check_settings(
    pg::Executor db, const std::vector<CheckId>& checks) {
    auto rows = co_await db.query(kCheckSettings, checks);
    if (!rows) {
        co_return database(rows);
    }
    std::unordered_map<CheckId, std::uint16_t> out;
    for (const pg::Row& row : *rows) {
        auto v = row.as<CheckId, std::int32_t>();
        if (!v) {
            co_return database(v);
        }
        const std::int32_t every = std::get<1>(*v);
        // The column is wider than the type used here; 70000 would otherwise be cut to 4464.
        if (every < 0 || every > std::numeric_limits<std::uint16_t>::max()) {
            co_return std::unexpected(Error::unreadable());
        }
        out.emplace(std::get<0>(*v), static_cast<std::uint16_t>(every));
    }
    co_return out;
}

}  // namespace

// Every key is always present: a missing message or day count is written as null, not left out.
// Names and messages are cleaned and limited in length before they are stored.
json::object payload(const Observation& o, const Notice& notice) {
    json::object p;
    p["device"] = text::clean(o.device_name, kNameLimit);
    p["check"] = text::clean(o.check_name, kNameLimit);
    p["status"] = hub::status::stored(o.status);
    p["previous"] = hub::status::stored(o.previous);
    if (o.message) {
        p["message"] = text::clean(*o.message, kMessageLimit);
    } else {
        p["message"] = nullptr;
    }
    p["at"] = scalars::date_time_text(o.at);
    if (notice.days) {
        p["days"] = *notice.days;
    } else {
        p["days"] = nullptr;
    }
    return p;
}

// The order matters: ensure the row, lock it, and only then read the state to decide from. A
// failure can leave the new state and some outbox rows already written in the transaction, so the
// caller must not commit after an error.
asio::awaitable<std::expected<void, Error>> observe(pg::Executor tx, Observation o) {
    auto ensured = co_await tx.execute(kEnsureState, o.check);
    if (!ensured) {
        co_return database(ensured);
    }
    auto locked = co_await tx.query_one(kLockState, o.check);
    if (!locked) {
        co_return database(locked);
    }
    auto row = (*locked)[0].as<std::optional<std::string>, std::int32_t, pg::Json>();
    if (!row) {
        co_return database(row);
    }
    auto current = check_state_of(std::get<0>(*row), std::get<1>(*row), std::get<2>(*row));
    if (!current) {
        co_return std::unexpected(std::move(current.error()));
    }
    // The helpers take lists because for_checks shares them; here the list holds the one check.
    const std::vector<CheckId> one{o.check};
    auto settings = co_await check_settings(tx, one);
    if (!settings) {
        co_return std::unexpected(std::move(settings.error()));
    }
    const auto found = settings->find(o.check);
    // No settings row means 0, so a check that stays down is not announced again.
    const std::uint16_t resend = found == settings->end() ? 0 : found->second;
    std::vector<std::uint16_t> thresholds;
    // The installation's settings are read only when the observation carries an expiry date;
    // otherwise the thresholds stay empty and a query is saved.
    if (o.cert_not_after || o.domain_not_after) {
        auto installation = co_await tx.query_one(kInstallation);
        if (!installation) {
            co_return database(installation);
        }
        auto values = (*installation)[0].as<std::vector<std::int32_t>, std::string, std::string>();
        if (!values) {
            co_return database(values);
        }
        // The whole row is converted and checked although only the days are used below, so an
        // unreadable day stops the observation. The days come back in descending order.
        auto s = settings_of(std::get<0>(*values), std::move(std::get<1>(*values)),
                             std::move(std::get<2>(*values)));
        if (!s) {
            co_return std::unexpected(std::move(s.error()));
        }
        thresholds = std::move(s->certificate_days);
    }
    const Decision d = decision::decide(o, *current, resend, thresholds);
    // An unchanged state is not written again, which spares an update on each uneventful beat.
    if (!(d.state == *current)) {
        std::optional<std::string> notified;
        if (d.state.notified) {
            notified = std::string(hub::status::stored(*d.state.notified));
        }
        // The counter is unsigned but the column is signed, so it stops at the column's limit:
        // 3000000000 is stored as 2147483647. A plain cast would give a negative number, which
        // check_state_of refuses on the next read.
        const std::int32_t beats = static_cast<std::int32_t>(
            std::min<std::uint32_t>(d.state.down_beats, std::numeric_limits<std::int32_t>::max()));
        const pg::Json marks = marks_json(d.state.expiry_marks);
        auto written = co_await tx.execute(kWriteState, o.check, notified, beats, marks);
        if (!written) {
            co_return database(written);
        }
    }
    // Comes after the state write on purpose: a beat without a notice may still have changed the
    // counter or the marks.
    if (d.notices.empty()) {
        co_return std::expected<void, Error>{};
    }
    // With no channels linked nothing is queued, yet the state has already moved on, so a channel
    // added later does not get this notice.
    auto channels = co_await check_channels(tx, one);
    if (!channels) {
        co_return std::unexpected(std::move(channels.error()));
    }
    for (const Notice& notice : d.notices) {
        // Built once per notice and shared by its rows: two notices and three channels give two
        // bodies and six rows, each with its own id.
        const pg::Json body = payload(o, notice);
        const std::string kind(stored(notice.kind));
        for (const auto& [check, channel] : *channels) {
            const ids::UuidBytes id = ids::new_uuid_v7();
            const pg::Uuid row_id{id};
            auto inserted =
                co_await tx.execute(kInsertOutbox, row_id, channel, o.check, kind, body, o.at);
            if (!inserted) {
                co_return database(inserted);
            }
        }
    }
    co_return std::expected<void, Error>{};
}

// Uses a fixed number of queries however many checks are asked for. No transaction is opened here,
// so the queries may see different moments.
asio::awaitable<std::expected<std::unordered_map<CheckId, CheckNotifications>, Error>> for_checks(
    pg::Pool pool, std::vector<CheckId> checks) {
    auto db = co_await pool.acquire();
    if (!db) {
        co_return database(db);
    }
    auto links = co_await check_channels(*db, checks);
    if (!links) {
        co_return std::unexpected(std::move(links.error()));
    }
    auto settings = co_await check_settings(*db, checks);
    if (!settings) {
        co_return std::unexpected(std::move(settings.error()));
    }
    std::vector<ChannelId> named;
    for (const auto& [check, channel] : *links) {
        named.push_back(channel);
    }
    // Checks can share channels, and unique drops only neighbours, so the sort must come first: B,
    // A, B becomes A, B. Each channel is then fetched once.
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    auto rows = co_await db->query(kListChannels, named);
    if (!rows) {
        co_return database(rows);
    }
    std::unordered_map<ChannelId, Channel> channels;
    for (const pg::Row& row : *rows) {
        auto v = row.as<ChannelId, std::string, std::string, bool, pg::Json,
                        std::optional<pg::Bytes>, std::optional<std::string>,
                        std::optional<std::string>, pg::Timestamp, pg::Timestamp>();
        if (!v) {
            co_return database(v);
        }
        // The names refer into the row's tuple, so the moves below take the strings out of it
        // without a copy.
        auto& [id, name, kind, on, settings_json, secrets, title, body, created, updated] = *v;
        auto k = channel_kind_of(kind);
        if (!k) {
            co_return std::unexpected(Error::unreadable());
        }
        // The choices never carry the sealed secrets.
        (void)secrets;
        channels.emplace(
            id, Channel{id, std::move(name), *k, on, std::move(settings_json), std::nullopt,
                        std::move(title), std::move(body), created, updated});
    }
    std::unordered_map<CheckId, CheckNotifications> out;
    // Each check asked for gets an entry, even one with no channels and no settings row, which
    // then has an empty list and 0. An id given twice yields one entry.
    for (const CheckId& c : checks) {
        out.try_emplace(c);
    }
    for (const auto& [check, channel] : *links) {
        // A channel deleted after the links were read is missing here and is skipped. The others
        // are copied, since several checks may need the same one, and keep their name order.
        auto found = channels.find(channel);
        if (found != channels.end()) {
            out[check].channels.push_back(found->second);
        }
    }
    for (const auto& [check, every] : *settings) {
        out[check].resend_every_beats = every;
    }
    co_return out;
}

// Both steps run on the caller's executor, so they can join the transaction that adds the check.
// An empty list of defaults is passed on like any other.
asio::awaitable<std::expected<void, Error>> adopt_defaults(pg::Executor tx, CheckId check) {
    auto defaults = co_await choices::on_by_default(tx);
    if (!defaults) {
        co_return std::unexpected(std::move(defaults.error()));
    }
    std::vector<ChannelId> ids = std::move(*defaults);
    auto set = co_await choices::set_check_channels(tx, check, std::move(ids));
    co_return set;
}

}  // namespace hub::fleet::notifications::observe
