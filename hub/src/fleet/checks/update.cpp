/*
 * Applies a partial change to a stored check in one nested transaction and returns the check as it
 * then stands. The row is locked first, the new configuration is prepared against it, and its
 * secrets are sealed before a single UPDATE writes the lot. Problems with the name and the
 * configuration are collected and reported together. Later failures roll the nested transaction
 * back before the error is returned, so the caller's transaction can go on.
 */
#include "fleet/checks/update.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "fleet/checks/store.hpp"
#include "fleet/checks/store/rows.hpp"
#include "fleet/checks/store/sealed.hpp"
#include "fleet/checks/store/writes.hpp"

namespace hub::fleet::checks {

namespace {

// Unchanged parts are bound as null; "$2" says whether the parent changes,
// since a null parent means leaving the group. A new configuration (its
// parameter not null) replaces the sealed secrets, drops the legacy SNMP
// host and keeps the domain expiry only for the same domain.
constexpr std::string_view kUpdate =
    "UPDATE checks.checks SET "
    "parent_id = CASE WHEN $2 THEN $3::uuid ELSE parent_id END, "
    "parent_type = CASE WHEN $2 THEN (CASE WHEN $3::uuid IS NULL THEN NULL ELSE 'group' END) "
    "ELSE parent_type END, "
    "name = COALESCE($4::text, name), "
    "config = COALESCE($5::jsonb, config), "
    "domain_not_after = CASE WHEN $5::jsonb IS NULL THEN domain_not_after "
    "WHEN ($5::jsonb -> 'domain') IS NOT NULL AND ($5::jsonb -> 'domain') = (config -> 'domain') "
    "THEN domain_not_after ELSE NULL END, "
    "secrets_sealed = CASE WHEN $5::jsonb IS NULL THEN secrets_sealed ELSE $6::bytea END, "
    "snmp_legacy_host = CASE WHEN $5::jsonb IS NULL THEN snmp_legacy_host ELSE NULL END, "
    "push_token = COALESCE($7::text, push_token), "
    "interval_seconds = COALESCE($8::integer, interval_seconds), "
    "retries = COALESCE($9::integer, retries), "
    "retry_interval_seconds = COALESCE($10::integer, retry_interval_seconds), "
    "degraded_threshold_ms = COALESCE($11::integer, degraded_threshold_ms), "
    "invert = COALESCE($12::boolean, invert), "
    "operator_edited = operator_edited OR $13, "
    "updated_at = now() "
    "WHERE id = $1";

// The range rules refuse what does not fit; the largest int32 keeps such a
// value refused instead of wrapping it into range.
std::optional<std::int32_t> bound(const std::optional<std::uint32_t>& v) {
    // An absent value must stay absent: it is bound as null, and COALESCE then keeps the stored
    // column.
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(*v, std::numeric_limits<std::int32_t>::max()));
}

// The savepoint's failure leaves the caller's transaction as it was.
boost::asio::awaitable<void> roll_back(pg::Transaction& nested) {
    // The result is dropped because the caller is already returning the error that led here.
    auto undone = co_await nested.rollback();
    (void)undone;
}

template <class T>
std::expected<T, Error> failed(Error e) {
    return std::unexpected(std::move(e));
}

}  // namespace

// Gives the bytes for secrets_sealed, or an empty optional when the configuration has no secrets
// to keep. A push token is sealed directly; the other kinds go through sealing::sealed.
std::expected<std::optional<pg::Bytes>, Error> sealed_of(const sealing::Access& access, CheckId id,
                                                         const rules::Prepared& prepared) {
    if (prepared.push_token) {
        auto bytes = store::sealed::seal_push(access.vault, id, *prepared.push_token);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        return std::optional<pg::Bytes>(std::move(*bytes));
    }
    auto bytes = sealing::sealed(access, id, prepared);
    if (!bytes) {
        // A failure that names a field becomes a Validation error the operator can act on; the
        // rest are reduced to a bare Credentials error.
        if (bytes.error().field) {
            Error e = Error::of(Error::Kind::Validation);
            e.problems.push_back(*bytes.error().field);
            return std::unexpected(std::move(e));
        }
        return std::unexpected(Error::of(Error::Kind::Credentials));
    }
    // Success without secrets, not a failure. With a new configuration, kUpdate then writes null
    // over the sealed value stored before.
    if (!*bytes) {
        return std::nullopt;
    }
    return std::optional<pg::Bytes>(std::move(**bytes));
}

boost::asio::awaitable<std::expected<model::Check, Error>> update_check(pg::Executor tx,
                                                                        sealing::Access access,
                                                                        CheckId id,
                                                                        model::CheckChange change) {
    std::vector<api_errors::FieldError> problems;
    std::optional<std::string> name;
    if (change.name) {
        auto trimmed = rules::name(*change.name);
        if (trimmed) {
            name = std::move(*trimmed);
        } else {
            // Kept and not returned at once, so that a bad configuration can be reported in the
            // same answer.
            problems.push_back(std::move(trimmed.error()));
        }
    }
    auto nested = co_await pg::begin(tx);
    if (!nested) {
        co_return failed<model::Check>(Error::of_database(std::move(nested.error())));
    }
    // Locked before the configuration is prepared, because prepare_change works from the stored
    // row, and a concurrent writer could otherwise replace it before the UPDATE.
    auto current = co_await store::writes::current_for_update(*nested, id);
    if (!current) {
        co_await roll_back(*nested);
        co_return failed<model::Check>(std::move(current.error()));
    }
    std::optional<rules::Prepared> prepared;
    if (change.config) {
        auto p = sealing::prepare_change(access, id, *current, std::move(*change.config));
        if (p) {
            prepared = std::move(*p);
        } else {
            problems.push_back(std::move(p.error()));
        }
    }
    if (!problems.empty()) {
        co_await roll_back(*nested);
        Error e = Error::of(Error::Kind::Validation);
        e.problems = std::move(problems);
        co_return failed<model::Check>(std::move(e));
    }
    // These three stay null unless a configuration was given. config and sealed must be set
    // together: once $5 is not null, the statement overwrites secrets_sealed with $6, even when
    // that is null.
    std::optional<pg::Json> config;
    std::optional<pg::Bytes> sealed;
    std::optional<std::string> digest;
    if (prepared) {
        auto bytes = sealed_of(access, id, *prepared);
        if (!bytes) {
            co_await roll_back(*nested);
            co_return failed<model::Check>(std::move(bytes.error()));
        }
        sealed = std::move(*bytes);
        config = store::rows::stored_config(prepared->config);
        // Taken from the same token that sealed_of sealed, so push_token and secrets_sealed change
        // in step. For other kinds the null digest leaves push_token as it is.
        if (prepared->push_token) {
            digest = store::sealed::push_digest(*prepared->push_token);
        }
    }
    // Three cases need two parameters: no parent in the change binds false and null and keeps the
    // group, a CheckId binds true and the id, and the other alternative binds true and null, which
    // leaves the group.
    const bool parent_given = change.parent.has_value();
    std::optional<CheckId> parent;
    if (change.parent) {
        if (const CheckId* group = std::get_if<CheckId>(&*change.parent)) {
            parent = *group;
        }
    }
    const std::optional<std::int32_t> interval = bound(change.interval_seconds);
    std::optional<std::int32_t> retries;
    if (change.retries) {
        retries = *change.retries;
    }
    const std::optional<std::int32_t> retry_interval = bound(change.retry_interval_seconds);
    const std::optional<std::int32_t> degraded = bound(change.degraded_threshold_ms);
    // The statement ORs this into operator_edited, so a later change by something other than the
    // operator does not clear the mark.
    const bool edited = change.operator_edit;
    auto done = co_await nested->execute(kUpdate, id, parent_given, parent, name, config, sealed,
                                         digest, interval, retries, retry_interval, degraded,
                                         change.invert, edited);
    if (!done) {
        Error refused = store::rows::write_error(std::move(done.error()));
        co_await roll_back(*nested);
        co_return failed<model::Check>(std::move(refused));
    }
    // Fetched before the commit, so the caller sees the merged row, and a failed read still undoes
    // the update.
    auto stored = co_await store::fetch(*nested, id);
    if (!stored) {
        co_await roll_back(*nested);
        co_return failed<model::Check>(std::move(stored.error()));
    }
    auto released = co_await nested->commit();
    if (!released) {
        co_return failed<model::Check>(Error::of_database(std::move(released.error())));
    }
    co_return std::move(*stored);
}

}  // namespace hub::fleet::checks
