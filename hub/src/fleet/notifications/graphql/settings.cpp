/*
 * Reads and replaces the installation's notification settings for the API. A change passes from
 * the raw argument through `input_of` to a `SettingsInput`, whose `parse` normalises the days and
 * collects the field errors. Only a value that parsed reaches the transaction, where the settings
 * row and its audit entry are written together. The query and the mutation both answer through
 * `settings_output`, so the field resolvers always find an `InstallationSettings` as their parent.
 */
#include "fleet/notifications/graphql/settings.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <typeindex>
#include <utility>

#include "fleet/access/guard.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/notifications/graphql/api.hpp"
#include "fleet/notifications/graphql/input.hpp"
#include "fleet/notifications/graphql/node.hpp"
#include "fleet/notifications/store/settings.hpp"
#include "fleet/notifications/template.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::notifications::graphql::settings {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;

constexpr std::string_view kOutOfRange = "Use whole days from 1 to 365.";
constexpr std::string_view kCount = "Give 1 to 5 different days.";
constexpr std::string_view kSettingKey = "notifications.settings";

// The resolver dereferences the parent without a check, so these fields fit only objects made by
// `settings_output`.
template <class F>
gql::Field plain(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<InstallationSettings>());
    };
    return f;
}

// For an argument whose shape does not match the schema, which is reported as internal; values
// that are merely refused become field errors in `parse` instead.
gql::Error unreadable_input() {
    return api_errors::internal(std::string_view("the notification settings input cannot be read"));
}

// The coerced argument; the engine has checked its shape already.
std::optional<SettingsInput> input_of(const gql::ResolveContext& ctx) {
    const json::value* raw = ctx.arg("input");
    if (raw == nullptr || !raw->is_object()) {
        return std::nullopt;
    }
    const json::object& o = raw->get_object();
    const json::value* days = o.if_contains("certificateDays");
    const json::value* templ = o.if_contains("template");
    // Both members are required here, as in `NotificationSettingsInput`, so the code below may
    // dereference the two pointers freely.
    if (days == nullptr || !days->is_array() || templ == nullptr || !templ->is_object()) {
        return std::nullopt;
    }
    SettingsInput out;
    for (const json::value& d : days->get_array()) {
        // The kind is tested first because `get_int64` must not be called on another kind. The
        // range is tested before the cast because narrowing would wrap: 4294967297 would turn into
        // 1 and then pass as a valid day.
        if (!d.is_int64() || d.get_int64() < std::numeric_limits<std::int32_t>::min() ||
            d.get_int64() > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        out.certificate_days.push_back(static_cast<std::int32_t>(d.get_int64()));
    }
    const json::value* title = templ->get_object().if_contains("title");
    const json::value* body = templ->get_object().if_contains("body");
    if (title == nullptr || !title->is_string() || body == nullptr || !body->is_string()) {
        return std::nullopt;
    }
    out.title = std::string(title->get_string());
    out.body = std::string(body->get_string());
    return out;
}

// The audit entry holds the new values only, not the old ones. Keys are inserted in ascending
// order by hand ("body" before "title", "certificateDays" before "template"), and the JSON object
// keeps that order; a new key should go in at its sorted place.
events::TrailEntry changed(const InstallationSettings& s) {
    json::array days;
    for (std::uint16_t d : s.certificate_days) {
        days.emplace_back(d);
    }
    json::object templ;
    templ["body"] = s.body_template;
    templ["title"] = s.title_template;
    json::object change;
    change["certificateDays"] = std::move(days);
    change["template"] = std::move(templ);
    events::TrailEntry e;
    e.message = "The notification settings were changed.";
    e.change = std::move(change);
    e.target = events::AuditTarget::setting_key(kSettingKey);
    e.severity = events::Severity::Info;
    e.source = events::Source::Notification;
    e.action = events::AuditAction::Update;
    return e;
}

}  // namespace

// Checks, sorts and then counts, in that order. For example {7, 30, 7, 1} becomes {30, 7, 1},
// while {7, 0} is refused for its range before anything is counted.
std::expected<std::vector<std::uint16_t>, std::string_view> thresholds(
    const std::vector<std::int32_t>& days) {
    std::vector<std::uint16_t> kept;
    for (std::int32_t d : days) {
        // This must come before the cast to 16 bits, where 65537 would otherwise wrap to 1 and be
        // kept.
        if (d < kFirstDay || d > kLastDay) {
            return std::unexpected(kOutOfRange);
        }
        kept.push_back(static_cast<std::uint16_t>(d));
    }
    // `unique` removes only equal neighbours, so the duplicates have to be sorted next to each
    // other first.
    std::sort(kept.begin(), kept.end(), std::greater<>());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // Counted after the duplicates are gone: {1, 1, 2, 3, 4, 5} has six entries but five different
    // days and is accepted. An empty input skips the loop and is refused here.
    if (kept.empty() || kept.size() > kMostDays) {
        return std::unexpected(kCount);
    }
    return kept;
}

std::expected<InstallationSettings, std::vector<api_errors::FieldError>> SettingsInput::parse()
    const {
    std::vector<api_errors::FieldError> problems;
    // A failure here does not return at once; the title and body are still checked, so the caller
    // learns of every problem in one answer.
    auto days = thresholds(certificate_days);
    if (!days) {
        problems.push_back(api_errors::FieldError::make("certificateDays", days.error()));
    }
    for (api_errors::FieldError& e : templates::field_errors(title, body)) {
        problems.push_back(std::move(e));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // `*days` is valid at this point: had `thresholds` failed, `problems` would hold its error and
    // the function would have returned above.
    return InstallationSettings{std::move(*days), title, body};
}

gql::Output settings_output(InstallationSettings settings) {
    return gql::Output::object(std::move(settings), "NotificationSettings");
}

void register_types(gql::SchemaBuilder& builder) {
    // The `template` field below refers to `NotificationTemplate` by name, and that type is added
    // with the channel types.
    register_channel(builder);
    using S = InstallationSettings;
    std::vector<gql::Field> fields;
    fields.push_back(plain("certificateDays", "[Int!]!", [](const S& s) {
        std::vector<gql::Output> out;
        for (std::uint16_t d : s.certificate_days) {
            out.emplace_back(int(d));
        }
        return gql::Output::list(std::move(out));
    }));
    fields.push_back(plain("template", "NotificationTemplate!", [](const S& s) {
        return template_output(TemplateView{s.title_template, s.body_template});
    }));
    // The record is ignored: the list comes from the template code and is the same whatever
    // settings are stored.
    fields.push_back(plain(
        "placeholders", "[String!]!",
        [](const S&) {
            std::vector<gql::Output> out;
            for (std::string& p : templates::placeholder_texts()) {
                out.emplace_back(std::move(p));
            }
            return gql::Output::list(std::move(out));
        },
        "The placeholders with their braces, as an operator types them."));
    gql::Type t = gql::object_type("NotificationSettings", {}, std::move(fields));
    t.origin = std::type_index(typeid(InstallationSettings));
    builder.add(std::move(t));
}

void register_input(gql::SchemaBuilder& builder) {
    // Brings in `NotificationTemplateInput`, which the `template` field below names.
    input::register_types(builder);
    gql::Type in;
    in.kind = gql::TypeKind::InputObject;
    in.name = "NotificationSettingsInput";
    // Both fields are non-null and have no default, so a caller who wants to change only the days
    // must still send the template, and the other way round.
    in.input_fields = {{"certificateDays", "[Int!]!", std::nullopt, {}},
                       {"template", "NotificationTemplateInput!", std::nullopt, {}}};
    in.origin = std::type_index(typeid(SettingsInput));
    builder.add(std::move(in));
}

asio::awaitable<Resolved> query(const gql::ResolveContext& ctx) {
    // The verdict comes before a connection is taken, so a refused caller costs the pool nothing.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto db = co_await pool->get().acquire();
    if (!db) {
        co_return std::unexpected(api_errors::internal(std::move(db.error())));
    }
    auto read = co_await store::settings::installation_settings(*db);
    if (!read) {
        co_return std::unexpected(to_graphql(std::move(read.error())));
    }
    co_return settings_output(std::move(*read));
}

asio::awaitable<Resolved> set(const gql::ResolveContext& ctx) {
    auto given = input_of(ctx);
    if (!given) {
        co_return std::unexpected(unreadable_input());
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // Parsing and the trail's context come before `begin`, so input that is refused never opens a
    // transaction.
    auto parsed = given->parse();
    if (!parsed) {
        co_return std::unexpected(api_errors::invalid(std::move(parsed.error())));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The normalised values are stored, not the ones the caller wrote. The row and the audit entry
    // use the same `tx`, and `commit` is reached only when both writes succeeded, so neither is
    // kept without the other.
    auto written = co_await store::settings::write_installation_settings(
        *tx, parsed->certificate_days, parsed->title_template, parsed->body_template);
    if (!written) {
        co_return std::unexpected(to_graphql(std::move(written.error())));
    }
    auto entry = co_await events::Trail::write(std::move(*writer), *tx, changed(*parsed));
    if (!entry) {
        co_return std::unexpected(api_errors::internal(std::move(entry.error())));
    }
    auto committed = co_await events::commit(*tx, *entry);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    // The answer is built from the parsed value without reading the row again, so the caller sees
    // the days sorted and without duplicates. `parsed` may be moved only here, since the write and
    // the audit entry above still read it.
    co_return settings_output(std::move(*parsed));
}

}  // namespace hub::fleet::notifications::graphql::settings
