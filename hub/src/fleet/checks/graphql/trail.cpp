/*
 * Turns a check, and what a write did to it, into an event trail entry. The four builders for
 * created, updated, paused and deleted checks each fill a JSON object of details and hand it to
 * one shared helper, which adds the message, device, target and action. Creation and update draw
 * on the same set of audited fields, so a field added there shows up in both. Nothing here touches
 * the database; the caller writes the entry.
 */
#include "fleet/checks/graphql/trail.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <string>
#include <utility>

#include "json/write.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::graphql::trail {

namespace {

namespace json = boost::json;
using events::AuditAction;
using events::AuditTarget;

// An address that does not parse, or that has no origin, is recorded as null, so a bad address
// does not stop the entry from being built.
json::value origin_of(std::string_view address) {
    auto u = url::parse(address);
    if (!u) {
        return nullptr;
    }
    auto o = url::origin(*u);
    if (!o) {
        return nullptr;
    }
    return json::value(u->browser_origin());
}

std::string_view sign_in_word(config::http::AuthKind kind) {
    switch (kind) {
        case config::http::AuthKind::Basic:
            return "basic";
        case config::http::AuthKind::Bearer:
            return "bearer";
        // There is no default case, so the compiler can warn when a new kind is not handled here.
        case config::http::AuthKind::None:
            break;
    }
    return "none";
}

// Only HTTP and push checks are summarized by hand. Any other type is recorded as its full
// serialized form, so whatever its serialization writes ends up in the trail.
json::value summary(const config::CheckConfig& c) {
    if (const auto* http = std::get_if<config::HttpConfig>(&c.value)) {
        json::array names;
        for (const auto& h : http->headers) {
            names.emplace_back(h.name);
        }
        return json::object{{"type", "http"},
                            {"origin", origin_of(http->url)},
                            {"method", config::http::name(http->method)},
                            {"signIn", sign_in_word(http->auth.kind)},
                            {"headerNames", std::move(names)}};
    }
    if (std::holds_alternative<config::Push>(c.value)) {
        return json::object{{"type", "push"}};
    }
    json::error_code ec;
    // The trip through text turns the serialized config into a boost::json value. The error code
    // keeps a parse failure from throwing; the config is then null.
    json::value document = json::parse(::json::write(c.serialize()), ec);
    if (ec) {
        return nullptr;
    }
    return document;
}

events::TrailEntry entry(const model::Check& check, std::string_view device_name,
                         AuditAction action, std::string_view verb, json::object details) {
    events::TrailEntry e;
    e.message = fmt::format("Check {} on {} {}.", check.name, device_name, verb);
    e.device = events::EventDevice{check.device_id, std::string(device_name)};
    e.target = AuditTarget::record(AuditTarget::Kind::Check, check.id);
    e.action = action;
    e.change = std::move(details);
    e.severity = events::Severity::Info;
    e.source = events::Source::Check;
    return e;
}

}  // namespace

// An empty value does not count as given, so a blank password field does not mark the entry. A
// Basic user name alone does not count either.
bool carries_secrets(const model::Definition& definition) {
    namespace kinds = config::secrets::credentials_kind;
    if (const auto* http = std::get_if<config::secrets::HttpInput>(&definition)) {
        for (const auto& h : http->headers) {
            // A non-empty header counts only if the rules class its name as secret; otherwise the
            // answer depends on the credentials below.
            if (config::rules::is_secret_header(h.name) && !h.value.empty()) {
                return true;
            }
        }
        if (const auto* b = std::get_if<kinds::Basic>(&http->credentials)) {
            return !b->password.empty();
        }
        if (const auto* t = std::get_if<kinds::Bearer>(&http->credentials)) {
            return !t->token.empty();
        }
        return false;
    }
    if (const auto* snmp = std::get_if<config::snmp::SnmpInput>(&definition)) {
        const auto given = [](const std::optional<credentials::secret::Secret>& s) {
            return s && !s->empty();
        };
        return given(snmp->community) || given(snmp->authPassword) || given(snmp->privacyPassword);
    }
    return false;
}

// updated compares two of these objects key by key. parentId is therefore present even without a
// parent, as null, so leaving a group shows up as a change to null.
json::object fields(const model::Check& check) {
    json::value parent = nullptr;
    if (check.parent_id) {
        parent = json::value(check.parent_id->to_string());
    }
    return json::object{{"name", check.name},
                        {"parentId", std::move(parent)},
                        {"intervalSeconds", check.interval_seconds},
                        {"retries", check.retries},
                        {"retryIntervalSeconds", check.retry_interval_seconds},
                        {"degradedThresholdMs", check.degraded_threshold_ms},
                        {"invert", check.invert},
                        {"config", summary(check.config)}};
}

json::array child_ids(const std::vector<CheckId>& ids) {
    json::array out;
    for (const CheckId& id : ids) {
        out.emplace_back(id.to_string());
    }
    return out;
}

// A child list that was sent but is empty is recorded as [], while a request without a list adds
// no key at all.
void add_extras(json::object& details, const Extras& extras) {
    if (extras.secrets_given) {
        details["sealed"] = "[set]";
    }
    if (extras.children) {
        details["childIds"] = child_ids(*extras.children);
    }
    if (extras.new_token) {
        details["pushPath"] = "[changed]";
    }
}

events::TrailEntry created(const model::Check& check, std::string_view device_name,
                           const Extras& extras) {
    json::object details = fields(check);
    // The device is not among the common fields, so updated does not report it.
    details["deviceId"] = check.device_id.to_string();
    add_extras(details, extras);
    return entry(check, device_name, AuditAction::Create, "added", std::move(details));
}

// If only retries goes from 2 to 3, the details are {"retries": 3}. The config is compared as one
// value, so a new method records the whole summary. Replacing only a password leaves that summary
// equal, and the mark from add_extras is then the one sign of it.
events::TrailEntry updated(const model::Check& before, const model::Check& after,
                           std::string_view device_name, const Extras& extras) {
    const json::object old = fields(before);
    json::object details;
    for (auto& [key, value] : fields(after)) {
        const json::value* was = old.if_contains(key);
        if (was == nullptr || *was != value) {
            details[key] = value;
        }
    }
    add_extras(details, extras);
    return entry(after, device_name, AuditAction::Update, "updated", std::move(details));
}

events::TrailEntry paused(const model::Check& check, std::string_view device_name) {
    // The flag is read from the check as passed in, so the caller must hand over the row as it is
    // after the write.
    json::object details{{"paused", check.paused}};
    if (check.paused) {
        return entry(check, device_name, AuditAction::Pause, "paused", std::move(details));
    }
    return entry(check, device_name, AuditAction::Resume, "resumed", std::move(details));
}

events::TrailEntry deleted(const model::Check& check, std::string_view device_name,
                           const std::vector<CheckId>& members) {
    json::object details{{"name", check.name}, {"type", check.type().sql()}};
    if (!members.empty()) {
        details["childIds"] = child_ids(members);
    }
    return entry(check, device_name, AuditAction::Delete, "deleted", std::move(details));
}

}  // namespace hub::fleet::checks::graphql::trail
