// The hub form's control verbs on the devices and invites stores.

#include "hub_verbs.hpp"

#include "json/value.hpp"

namespace pelko::link::program {

namespace {

namespace asio = boost::asio;
using control::VerbError;
using control::VerbResult;

// A store's refusal goes to the client with its code; anything else is an
// internal failure, written to the log only.
VerbError verb_error(const devices::Error& error) {
    if (const devices::Refusal* r = error.refusal()) {
        return control::Error{r->code, r->text};
    }
    return control::Failure{error.text()};
}

json::Value listed(const HubVerbs& hub, const devices::Device& d) {
    json::Object o;
    o.insert("key", json::Value(d.key.text()));
    o.insert("fingerprint", json::Value(d.key.fingerprint()));
    o.insert("name", json::Value(d.name));
    o.insert("address", json::Value(devices::address_text(d.address)));
    o.insert("permitted", json::Value(devices::time_text(d.permitted)));
    o.insert("expires", json::Value(devices::time_text(d.expires)));
    int streams = hub.streams_of ? hub.streams_of(d.key) : 0;
    if (hub.streams_of && !d.next_key.is_zero()) {
        streams += hub.streams_of(d.next_key);
    }
    o.insert("streams", json::Value(streams));
    if (!d.next_key.is_zero()) {
        o.insert("nextFingerprint", json::Value(d.next_key.fingerprint()));
    }
    MeshPath path = hub.path_of ? hub.path_of(d.key) : MeshPath{};
    o.insert("path", json::Value(path.path));
    if (!path.relay.empty()) {
        o.insert("relay", json::Value(path.relay));
    }
    return json::Value(std::move(o));
}

std::expected<devices::DeviceKey, VerbError> key_argument(const std::string& text) {
    if (text.empty()) {
        return devices::DeviceKey{};
    }
    auto key = devices::DeviceKey::parse(text);
    if (!key) {
        return std::unexpected(VerbError(control::bad_arguments()));
    }
    return *key;
}

asio::awaitable<VerbResult> verb_status(std::shared_ptr<const HubVerbs> hub, std::string) {
    json::Object o;
    o.insert("role", json::Value("hub"));
    o.insert("relay", json::Value(hub->relay ? hub->relay() : std::string()));
    o.insert("relayAt", json::Value(hub->relay_at ? hub->relay_at() : std::string()));
    if (const tunnel::Relay next = hub->next_relay ? hub->next_relay() : tunnel::Relay();
        !next.is_zero()) {
        o.insert("next", json::Value(next.name()));
        o.insert("nextAt", json::Value(next.at()));
    }
    o.insert("devices", json::Value(hub->devices->count()));
    co_return json::Value(std::move(o));
}

asio::awaitable<VerbResult> verb_address_show(std::shared_ptr<const HubVerbs> hub, std::string) {
    co_return json::Value(hub->address().reveal());
}

asio::awaitable<VerbResult> verb_devices_list(std::shared_ptr<const HubVerbs> hub, std::string) {
    json::Array list;
    for (const auto& d : hub->devices->all()) {
        list.push_back(listed(*hub, d));
    }
    co_return json::Value(std::move(list));
}

asio::awaitable<VerbResult> verb_devices_permit(std::shared_ptr<const HubVerbs> hub,
                                                std::string args) {
    auto given = control::text_arguments(args, {"key", "name"});
    if (!given) {
        co_return std::unexpected(VerbError(given.error()));
    }
    auto key = key_argument(given->find("key")->second);
    if (!key) {
        co_return std::unexpected(key.error());
    }
    auto permitted = hub->devices->permit(devices::Device{*key, given->find("name")->second});
    if (!permitted) {
        co_return std::unexpected(verb_error(permitted.error()));
    }
    co_return json::Value(nullptr);
}

asio::awaitable<VerbResult> verb_devices_revoke(std::shared_ptr<const HubVerbs> hub,
                                                std::string args) {
    auto given = control::text_arguments(args, {"key"});
    if (!given) {
        co_return std::unexpected(VerbError(given.error()));
    }
    auto key = key_argument(given->find("key")->second);
    if (!key) {
        co_return std::unexpected(key.error());
    }
    int closed = 0;
    if (hub->revoke) {
        auto revoked = hub->revoke(*key);
        if (!revoked) {
            co_return std::unexpected(verb_error(revoked.error()));
        }
        closed = *revoked;
    } else {
        auto removed = hub->devices->revoke(*key);
        if (!removed) {
            co_return std::unexpected(verb_error(removed.error()));
        }
        closed = hub->disconnect ? hub->disconnect(*removed) : 0;
    }
    json::Object o;
    o.insert("streamsClosed", json::Value(closed));
    co_return json::Value(std::move(o));
}

asio::awaitable<VerbResult> verb_invites_make(std::shared_ptr<const HubVerbs> hub,
                                              std::string args) {
    auto given = control::text_arguments(args, {"name"});
    if (!given) {
        co_return std::unexpected(VerbError(given.error()));
    }
    tunnel::Address address = hub->address();
    auto made = hub->invites->make(address, given->find("name")->second, hub->now(), hub->random);
    if (!made) {
        co_return std::unexpected(verb_error(made.error()));
    }
    json::Object o;
    o.insert("invite", json::Value(made->invite.reveal()));
    o.insert("expires", json::Value(invites::local_time_text(made->record.expires)));
    co_return json::Value(std::move(o));
}

asio::awaitable<VerbResult> verb_invites_list(std::shared_ptr<const HubVerbs> hub, std::string) {
    json::Array list;
    for (const auto& r : hub->invites->all(hub->now())) {
        json::Object o;
        o.insert("id", json::Value(invites::id_of(r)));
        o.insert("name", json::Value(r.name));
        o.insert("expires", json::Value(invites::local_time_text(r.expires)));
        list.push_back(json::Value(std::move(o)));
    }
    co_return json::Value(std::move(list));
}

asio::awaitable<VerbResult> verb_invites_cancel(std::shared_ptr<const HubVerbs> hub,
                                                std::string args) {
    auto given = control::text_arguments(args, {"id"});
    if (!given) {
        co_return std::unexpected(VerbError(given.error()));
    }
    auto cancelled = hub->invites->cancel(given->find("id")->second, hub->now());
    if (!cancelled) {
        co_return std::unexpected(verb_error(cancelled.error()));
    }
    co_return json::Value(nullptr);
}

}  // namespace

std::shared_ptr<const control::Verbs> hub_verbs(std::shared_ptr<const HubVerbs> hub) {
    auto verbs = std::make_shared<control::Verbs>();
    (*verbs)["status"] = [hub](std::string args) { return verb_status(hub, std::move(args)); };
    (*verbs)["address.show"] = [hub](std::string args) {
        return verb_address_show(hub, std::move(args));
    };
    (*verbs)["devices.list"] = [hub](std::string args) {
        return verb_devices_list(hub, std::move(args));
    };
    (*verbs)["devices.permit"] = [hub](std::string args) {
        return verb_devices_permit(hub, std::move(args));
    };
    (*verbs)["devices.revoke"] = [hub](std::string args) {
        return verb_devices_revoke(hub, std::move(args));
    };
    (*verbs)["invites.make"] = [hub](std::string args) {
        return verb_invites_make(hub, std::move(args));
    };
    (*verbs)["invites.list"] = [hub](std::string args) {
        return verb_invites_list(hub, std::move(args));
    };
    (*verbs)["invites.cancel"] = [hub](std::string args) {
        return verb_invites_cancel(hub, std::move(args));
    };
    return verbs;
}

}  // namespace pelko::link::program
