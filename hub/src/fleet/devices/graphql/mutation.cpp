#include "fleet/devices/graphql/mutation.hpp"

#include "api_errors.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/checks/defaults.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "fleet/devices/graphql/credential.hpp"
#include "fleet/devices/graphql/credential_input.hpp"
#include "fleet/devices/graphql/device.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/graphql/input.hpp"
#include "fleet/devices/graphql/remote.hpp"
#include "fleet/devices/graphql/remote/password.hpp"
#include "fleet/devices/graphql/site.hpp"
#include "fleet/devices/graphql/trail.hpp"
#include "fleet/devices/rules.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/trail.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
namespace json = boost::json;
using api_errors::FieldError;
using Resolved = std::expected<gql::Output, gql::Error>;

// The engine has checked every argument against its type before a body
// runs, so a value of another shape here is a fault of the hub.
gql::Error unreadable(std::string_view what) {
    return api_errors::internal(std::string(what) + " cannot be read");
}

std::optional<std::string> text_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// Reads the `credential` argument into secrets, then zeroes the texts of the
// engine's own argument object (it hands resolvers a read-only view of it).
template <class Credential>
api_errors::Result<Credential> take_credential(const gql::ResolveContext& ctx) {
    const json::value* given = ctx.arg("credential");
    auto parsed = Credential::parse(given != nullptr ? *given : json::value());
    if (given != nullptr) {
        credentials::secret::wipe_strings(const_cast<json::value&>(*given));
    }
    return parsed;
}

gql::Output ssh_view(Device device, bool stored) {
    return gql::Output::object(credential::settings(std::move(device), stored), "SshSettings");
}

gql::Output password_view(const Device& device, remote::password::Protocol protocol, bool stored) {
    if (protocol == remote::password::Protocol::Rdp) {
        return gql::Output::object(remote::DeviceRdp::make(device, stored), "RdpSettings");
    }
    return gql::Output::object(remote::DeviceVnc{device.id, device.remote.vnc, stored},
                               "VncSettings");
}

asio::awaitable<Resolved> set_ssh_credential(const gql::ResolveContext& ctx) {
    auto id_text = text_arg(ctx, "deviceId");
    auto credential = take_credential<credential_input::SshCredential>(ctx);
    if (!credential) {
        co_return std::unexpected(std::move(credential.error()));
    }
    if (!id_text) {
        co_return std::unexpected(unreadable("the device id"));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto device = co_await credential::set(ctx, std::move(*id_text), std::move(*credential));
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    co_return ssh_view(std::move(*device), true);
}

asio::awaitable<Resolved> clear_ssh_credential(const gql::ResolveContext& ctx) {
    auto id_text = text_arg(ctx, "deviceId");
    if (!id_text) {
        co_return std::unexpected(unreadable("the device id"));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto device = co_await credential::clear(ctx, std::move(*id_text));
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    co_return ssh_view(std::move(*device), false);
}

template <remote::password::Protocol P>
asio::awaitable<Resolved> set_password_credential(const gql::ResolveContext& ctx) {
    auto id_text = text_arg(ctx, "deviceId");
    auto credential = take_credential<credential_input::password::PasswordCredential>(ctx);
    if (!credential) {
        co_return std::unexpected(std::move(credential.error()));
    }
    if (!id_text) {
        co_return std::unexpected(unreadable("the device id"));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto device = co_await remote::password::set_password(ctx, std::move(*id_text),
                                                          std::move(*credential), P);
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    co_return password_view(*device, P, true);
}

template <remote::password::Protocol P>
asio::awaitable<Resolved> clear_password_credential(const gql::ResolveContext& ctx) {
    auto id_text = text_arg(ctx, "deviceId");
    if (!id_text) {
        co_return std::unexpected(unreadable("the device id"));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto device = co_await remote::password::clear_password(ctx, std::move(*id_text), P);
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    co_return password_view(*device, P, false);
}

gql::Field credential_field(std::string name, std::string type, std::string description,
                            std::optional<std::string> input, gql::AsyncResolver resolve) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.args = {{"deviceId", "ID!", std::nullopt, {}}};
    if (input) {
        f.args.push_back({"credential", gql::TypeRef(*input), std::nullopt, {}});
    }
    f.resolve_async = std::move(resolve);
    return f;
}

asio::awaitable<Resolved> create_site(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto name = text_arg(ctx, "name");
    auto subnet_text = text_arg(ctx, "subnet");
    if (!name || !subnet_text) {
        co_return std::unexpected(unreadable("the site arguments"));
    }
    auto subnet = scalars::Cidr::parse(*subnet_text);
    if (!subnet) {
        co_return std::unexpected(unreadable("the subnet"));
    }
    rules::NewSiteInput form{std::move(*name), *subnet};
    auto site = input::checked(rules::validate_new_site(form), std::optional<FieldError>());
    if (!site) {
        co_return std::unexpected(std::move(site.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    const SiteId id = SiteId::make();
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto inserted = co_await store::insert_site(*tx, id, std::move(*site));
    if (!inserted) {
        co_return std::unexpected(error::to_graphql(inserted.error()));
    }
    events::TrailEntry entry = trail::site_added(*inserted);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return site_output(std::move(*inserted));
}

asio::awaitable<Resolved> set_site_wake_relay(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto site_text = text_arg(ctx, "siteId");
    if (!site_text) {
        co_return std::unexpected(unreadable("the site id"));
    }
    std::vector<FieldError> problems;
    auto site_id = SiteId::parse(*site_text);
    if (!site_id) {
        problems.push_back(FieldError::make("siteId", "That site id is not valid."));
    }
    std::optional<DeviceId> chosen;
    if (auto device_text = text_arg(ctx, "deviceId")) {
        auto id = credential::device_arg(*device_text);
        if (id) {
            chosen = *id;
        } else {
            problems.push_back(std::move(id.error()));
        }
    }
    if (!problems.empty()) {
        co_return std::unexpected(api_errors::invalid(problems));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The device first, in share mode, then the site for update: a relay
    // change of one site waits for the previous one and sees its relay.
    std::optional<Device> relay;
    if (chosen) {
        auto device = co_await store::fetch_shared(*tx, *chosen);
        if (!device) {
            co_return std::unexpected(error::to_graphql(device.error()));
        }
        relay = std::move(*device);
    }
    auto site = co_await store::lock_site(*tx, *site_id);
    if (!site) {
        co_return std::unexpected(error::to_graphql(site.error()));
    }
    if (chosen) {
        auto judged = rules::remote::wake_relay(std::move(relay), site->id);
        if (!judged) {
            co_return std::unexpected(api_errors::invalid({std::move(judged.error())}));
        }
        relay = std::move(*judged);
    }
    if (site->wake_relay_device_id == chosen) {
        co_return site_output(std::move(*site));
    }
    auto updated = co_await store::set_wake_relay(*tx, site->id, chosen);
    if (!updated) {
        co_return std::unexpected(error::to_graphql(updated.error()));
    }
    events::TrailEntry entry = trail::wake_relay_changed(*updated, relay);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return site_output(std::move(*updated));
}

asio::awaitable<Resolved> create_device(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    const json::value* arg = ctx.arg("input");
    if (arg == nullptr || !arg->is_object()) {
        co_return std::unexpected(unreadable("the device input"));
    }
    input::CreateDeviceInput parsed{arg->get_object()};
    const bool default_check = parsed.add_default_check();
    auto [form, site_problem] = std::move(parsed).into_form();
    auto device = input::checked(rules::validate_new_device(form), std::move(site_problem));
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    const DeviceId id = DeviceId::make();
    const Instant at = std::chrono::time_point_cast<std::chrono::microseconds>(writer->at());
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto created = co_await store::create_device(*tx, id, *device, at);
    if (!created) {
        co_return std::unexpected(error::to_graphql(created.error()));
    }
    if (default_check) {
        auto check = co_await checks::add_default_check(*tx, id);
        if (!check) {
            co_return std::unexpected(error::internal(check.error()));
        }
    }
    events::TrailEntry entry = trail::device_added(*created, *device, default_check);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return device_output(std::move(*created));
}

bool asks_nothing(const DeviceChange& c) {
    return !c.site_id && !c.name && !c.host && !c.kind && !c.os && !c.tags && !c.maintenance &&
           !c.ssh && c.remote == RemoteChange{};
}

asio::awaitable<Resolved> update_device(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id_text = text_arg(ctx, "id");
    const json::value* arg = ctx.arg("input");
    if (!id_text || arg == nullptr || !arg->is_object()) {
        co_return std::unexpected(unreadable("the device change"));
    }
    input::UpdateDeviceInput parsed{arg->get_object()};
    auto [form, site_problem] = std::move(parsed).into_form();
    std::vector<FieldError> earlier;
    auto id = DeviceId::parse(*id_text);
    if (!id) {
        earlier.push_back(FieldError::make("id", "That device id is not valid."));
    }
    if (site_problem) {
        earlier.push_back(std::move(*site_problem));
    }
    auto change = input::checked(rules::validate_change(form), std::move(earlier));
    if (!change) {
        co_return std::unexpected(std::move(change.error()));
    }
    if (asks_nothing(*change)) {
        auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
        if (!pool) {
            co_return std::unexpected(std::move(pool.error()));
        }
        auto device = co_await store::get(pool->get(), *id);
        if (!device) {
            co_return std::unexpected(error::to_graphql(device.error()));
        }
        co_return device_output(std::move(*device));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    const Instant at = std::chrono::time_point_cast<std::chrono::microseconds>(writer->at());
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto updated = co_await store::update_device(*tx, *id, *change, at);
    if (!updated) {
        co_return std::unexpected(error::to_graphql(updated.error()));
    }
    events::TrailEntry entry = trail::device_updated(*updated, *change);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return device_output(std::move(*updated));
}

asio::awaitable<Resolved> delete_device(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id_text = text_arg(ctx, "id");
    if (!id_text) {
        co_return std::unexpected(unreadable("the device id"));
    }
    auto id = DeviceId::parse(*id_text);
    if (!id) {
        co_return std::unexpected(
            api_errors::invalid({FieldError::make("id", "That device id is not valid.")}));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The credential lock before the row lock, as every credential write takes them.
    auto cleared = co_await credentials::clear_ssh(*tx, *id);
    if (!cleared) {
        co_return std::unexpected(credential::credential_error(cleared.error(), *id));
    }
    auto removed = co_await store::delete_device(*tx, *id);
    if (!removed) {
        co_return std::unexpected(error::to_graphql(removed.error()));
    }
    events::TrailEntry entry = trail::device_deleted(*removed);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return gql::Output(removed->id.to_string());
}

}  // namespace

void mutation_component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    using remote::password::Protocol;
    register_device(builder);
    input::register_types(builder);
    credential_input::register_types(builder);
    gql::Field create = gql::field("createSite", "Site!");
    create.args = {{"name", "String!", std::nullopt, {}}, {"subnet", "Cidr!", std::nullopt, {}}};
    create.resolve_async = create_site;
    fields.push_back(std::move(create));

    gql::Field create_device_field = gql::field("createDevice", "Device!");
    create_device_field.args = {{"input", "CreateDeviceInput!", std::nullopt, {}}};
    create_device_field.resolve_async = create_device;
    fields.push_back(std::move(create_device_field));

    gql::Field update = gql::field("updateDevice", "Device!");
    update.args = {{"id", "ID!", std::nullopt, {}},
                   {"input", "UpdateDeviceInput!", std::nullopt, {}}};
    update.resolve_async = update_device;
    fields.push_back(std::move(update));

    gql::Field remove = gql::field("deleteDevice", "ID!");
    remove.args = {{"id", "ID!", std::nullopt, {}}};
    remove.resolve_async = delete_device;
    fields.push_back(std::move(remove));

    fields.push_back(
        credential_field("setSshCredential", "SshSettings!",
                         "Seals and stores the device's SSH secret, replacing any earlier one.",
                         "SshCredentialInput!", set_ssh_credential));
    fields.push_back(credential_field("clearSshCredential", "SshSettings!",
                                      "Deletes the device's SSH secret.", std::nullopt,
                                      clear_ssh_credential));

    gql::Field relay = gql::field(
        "setSiteWakeRelay", "Site!",
        "Sets or, with a null `deviceId`, clears the device that wakes the site's devices.");
    relay.args = {{"siteId", "ID!", std::nullopt, {}}, {"deviceId", "ID", std::nullopt, {}}};
    relay.resolve_async = set_site_wake_relay;
    fields.push_back(std::move(relay));

    fields.push_back(
        credential_field("setRdpCredential", "RdpSettings!",
                         "Seals and stores the device's RDP password, replacing any earlier one.",
                         "PasswordCredentialInput!", set_password_credential<Protocol::Rdp>));
    fields.push_back(credential_field("clearRdpCredential", "RdpSettings!",
                                      "Deletes the device's RDP password.", std::nullopt,
                                      clear_password_credential<Protocol::Rdp>));
    fields.push_back(
        credential_field("setVncCredential", "VncSettings!",
                         "Seals and stores the device's VNC password, replacing any earlier one.",
                         "PasswordCredentialInput!", set_password_credential<Protocol::Vnc>));
    fields.push_back(credential_field("clearVncCredential", "VncSettings!",
                                      "Deletes the device's VNC password.", std::nullopt,
                                      clear_password_credential<Protocol::Vnc>));
}

}  // namespace hub::fleet::devices::graphql
