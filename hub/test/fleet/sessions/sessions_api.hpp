/*
 * Tests built on this fixture seed devices with plain SQL under the owner login, then drive
 * sessions through GraphQL as the signed-in operator. The parts chain: ready_device() gives an id,
 * input() wraps it as the mutation's variables, start() returns the whole JSON answer, and
 * failure() folds an error answer into one line to compare. sql() and run_sql() are ordinary
 * blocking calls, while start() and end() are coroutines that do nothing until awaited.
 */
#pragma once

// The fixture of the sessions API tests: the fixture hub with its operator
// signed in, devices ready for every protocol, and startSession and
// endSession posted as a client posts them.

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/sessions/live.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::sessions::fixture {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;

// An ed25519 key blob, as OpenSSH writes it.
inline constexpr std::string_view kKey =
    "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// The variable `$i` is the "i" key that input() writes, so the two must change together. Tests
// read sessionId and token out of this selection to build a ticket's URL.
inline constexpr std::string_view kStart =
    "mutation($i: StartSessionInput!) { startSession(input: $i) { sessionId token tunnelPath "
    "expiresAt wakeSent } }";
inline constexpr std::string_view kEnd =
    "mutation($id: ID!) { endSession(id: $id) { id endedAt endReason } }";

class SessionsApi : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }
    void run_sql(std::string_view query) { db().run_sql(Login::Owner, query); }

    // A device with SSH on and its host key accepted, and RDP and VNC on.
    DeviceId ready_device(std::string_view name, std::string host = "10.0.0.5") {
        if (!site_) {
            site_ = inv::add_site(db(), "home", "10.0.0.0/24");
        }
        inv::DeviceSeed seed;
        seed.host = std::move(host);
        const DeviceId id = inv::add_device(db(), *site_, name, seed);
        // An update rather than an insert: it relies on the device already having a settings row,
        // and without one it would change nothing and raise no error. The VNC update below relies
        // on the same.
        run_sql("update devices.rdp_settings set enabled = true where device_id = '" +
                id.to_string() + "'");
        run_sql("update devices.vnc_settings set enabled = true where device_id = '" +
                id.to_string() + "'");
        accept_key(id);
        return id;
    }

    // The fingerprint is computed in SQL from the same blob that is stored, so the two can't
    // disagree. A SHA-256 digest is 32 bytes, which base64 writes as 44 characters ending in one
    // '='; rtrim drops it and leaves 43, the form OpenSSH prints.
    void accept_key(DeviceId id) {
        run_sql(fmt::format(
            "insert into trust.host_keys (device_id, algorithm, fingerprint_sha256, public_key, "
            "first_seen_at, accepted_at, accepted_by) values ('{0}', 'ssh-ed25519', 'SHA256:' || "
            "rtrim(encode(sha256(decode('{1}', 'base64')), 'base64'), '='), '{1}', now(), now(), "
            "'{2}')",
            id.to_string(), kKey, test_support::test_operator_id));
    }

    static json::object input(DeviceId device, std::string_view protocol = "SSH",
                              json::object display = {{"widthPx", 1280}, {"heightPx", 800}}) {
        return json::object{{"i", json::object{{"deviceId", device.to_string()},
                                               {"protocol", protocol},
                                               {"display", std::move(display)}}}};
    }

    // An empty `bearer` means the operator's own; pass another to post as someone else. Errors
    // come back inside the JSON.
    asio::awaitable<json::value> start(json::object vars, const std::string& bearer = {}) {
        const std::string query(kStart);
        const test_support::Headers headers(bearer.empty() ? bearer_ : bearer);
        auto answer = co_await hub_.post(query, std::move(vars), headers);
        co_return answer.json;
    }

    asio::awaitable<json::value> end(std::string id) {
        const std::string query(kEnd);
        json::object vars{{"id", std::move(id)}};
        auto answer = co_await hub_.post(query, std::move(vars), test_support::Headers(bearer_));
        co_return answer.json;
    }

    // "CODE: message" of the only error, with "; path: message" per field.
    static std::string failure(const json::value& answer) {
        // A success is returned as text too, so a test that expected a refusal fails showing what
        // the hub answered.
        if (!answer.is_object() || !answer.as_object().contains("errors")) {
            return "no error: " + json::serialize(answer);
        }
        const auto& error = answer.at("errors").at(0);
        std::string out = std::string(error.at("extensions").at("code").as_string()) + ": " +
                          std::string(error.at("message").as_string());
        // `fields` is optional in the extensions; without it the line ends after the message.
        if (const auto* fields = error.at("extensions").as_object().if_contains("fields")) {
            for (const auto& f : fields->as_array()) {
                out += "; " + std::string(f.at("field").as_string()) + ": " +
                       std::string(f.at("message").as_string());
            }
        }
        return out;
    }

    const live::Live& registry() { return *hub_.dependencies().live; }

    // Empty until the first ready_device() call.
    std::optional<ids::SiteId> site_;
};

}  // namespace hub::fleet::sessions::fixture
