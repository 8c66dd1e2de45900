// Adding a check from a file, and listing deliveries.

#include "hub_commands.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>

#include "checks/kinds.hpp"
#include "json/json.hpp"
#include "listed.hpp"
#include "mcp/run/support.hpp"
#include "mcp/untrusted.hpp"

namespace cli::commands {
namespace {

// Said when the file itself is what fails: a file that can be read is to
// be given.
constexpr std::string_view check_next = "pelko check create --from-file FILE";

// Said when what the file holds is not of a check's shape: the help gives
// the fields and each kind's settings, where the same command would be
// refused the same way.
constexpr std::string_view shape_next = "pelko check create --help";

Failure input(std::string message, const Next& next) {
    return Failure{Failure::Input{std::move(message), next}};
}

// Where a token comes from, which is what a refusal of the token calls for.
constexpr std::string_view token_next = "pelko --help";

// Said where another user's program holds the hub's port.
constexpr std::string_view as_the_hubs_user =
    "run the command as the user that runs the hub, or give the hub's https address with --hub";

// A request to the hub that failed, with the command again: at the hub's
// http address when it was found to answer plain HTTP at the https one.
Failure unanswered(const hub::Client& hub, std::string message, const Next& again) {
    if (hub.signed_out()) {
        return input(std::string(hub::not_signed_in(hub.has_token())), token_next);
    }
    // The same command with the same token would be refused again.
    if (hub.forbidden()) {
        return input(std::move(message), token_next);
    }
    // Another user's listener at the http address: this user's pelko
    // refuses the same command again; the user that runs the hub is the one
    // to run it, as the message says.
    if (hub.another_users_listener()) {
        return input(std::move(message), as_the_hubs_user);
    }
    // Another user's hub that serves plain HTTP: this user's pelko would
    // refuse its http address too, so the line is the one for the user that
    // runs the hub, and says so.
    if (!hub.plain_http() && hub.another_users()) {
        Next theirs("as the user that runs the hub:");
        theirs.add(again.text());
        theirs.add("--hub").typed(hub.another_users()->as_text(), "http://127.0.0.1");
        return input(std::move(message), theirs);
    }
    // At the http address for this user; at the https address where the
    // http one was asked of a hub that serves https.
    Next next = again;
    if (const auto& plain = hub.plain_http()) {
        next.add("--hub").typed(plain->as_text(), "http://127.0.0.1");
    } else if (hub.https()) {
        next.add("--hub").typed(hub.https()->as_text(), "https://127.0.0.1");
    }
    // The same command, given the bundle that holds the hub's CA.
    if (hub.certificate_refused()) {
        next.with_environment("SSL_CERT_FILE=BUNDLE");
    }
    return input(std::move(message), next);
}

// Said of a device name the hub does not know: what the person can give
// instead, there being no command that searches devices.
constexpr std::string_view find_device_by_hand =
    "give its id, or its name exactly as the hub's Devices screen shows it.";

// The port of the check's kind, when it names one, must be one a device can
// listen on; said as the front end says it, before anything is sent.
std::optional<Failure> port_refused(const json::Object& config, const Next& again) {
    for (const json::Member& kind : config) {
        const json::Object* settings = kind.value.if_object();
        const json::Value* port = settings ? settings->find("port") : nullptr;
        const json::Number* n = port ? port->if_number() : nullptr;
        if (n == nullptr) {
            continue;
        }
        const auto value = n->kind() == json::NumberKind::Integer ? n->to_int64() : std::nullopt;
        if (!value || *value < 1 || *value > 65535) {
            return input("port: Enter a port from 1 to 65535.", again);
        }
    }
    return std::nullopt;
}

std::string text_at(const json::Value& v, std::string_view pointer) {
    const json::Value* found = json::find(v, pointer);
    return found && found->if_string() ? *found->if_string() : std::string();
}

// A text of the hub's answer as it is printed: a hub is trusted with none of
// what reaches the terminal, so every one is cleaned of control and invisible
// characters and cut, and none can move the cursor, retitle the window or
// start a line of its own (a forged next: line).
std::string said_by_hub(const json::Value& v, std::string_view pointer) {
    return mcp::untrusted(text_at(v, pointer));
}

// The file's bytes, at most the bound; wiped by the caller.
Outcome<std::string> read_bounded(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected(input(
            fmt::format("The file {} cannot be read.", mcp::untrusted(file.string())), check_next));
    }
    std::string bytes(max_check_file_bytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > max_check_file_bytes) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::unexpected(
            input(fmt::format("The file {} is longer than {} bytes.", mcp::untrusted(file.string()),
                              max_check_file_bytes),
                  check_next));
    }
    return bytes;
}

}  // namespace

Outcome<std::string> check_create_from_file(const hub::Client& hub,
                                            const std::filesystem::path& file, const Next& again) {
    auto bytes = read_bounded(file);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto parsed = json::parse(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!parsed || !parsed->if_object()) {
        return std::unexpected(input(fmt::format("The file {} does not hold one JSON object.",
                                                 mcp::untrusted(file.string())),
                                     shape_next));
    }
    const json::Object& given = *parsed->if_object();
    for (const auto& member : given) {
        const bool known = std::any_of(std::begin(check_fields), std::end(check_fields),
                                       [&](const CheckField& f) { return f.key == member.key; });
        if (!known) {
            return std::unexpected(input(
                fmt::format("The file's key {} is not a field of a check: {} are.",
                            mcp::untrusted(member.key),
                            listed(
                                check_fields, [](const CheckField& f) { return f.key; }, "and")),
                shape_next));
        }
    }
    const std::string* device = mcp::run::text(given, "device");
    const std::string* name = mcp::run::text(given, "name");
    const json::Value* config = given.find("config");
    if (device == nullptr || name == nullptr || config == nullptr || !config->if_object()) {
        return std::unexpected(
            input("The file needs device (its id or exact name), name and config (one key for the "
                  "kind, such as {\"tcp\": {\"port\": 22}}).",
                  shape_next));
    }
    if (auto refused = checks::shape_refusal(*config, "The file's config")) {
        return std::unexpected(input(std::move(*refused), shape_next));
    }
    if (auto refused = port_refused(*config->if_object(), again)) {
        return std::unexpected(std::move(*refused));
    }
    auto device_id = mcp::run::device_id(hub, *device, find_device_by_hand);
    if (!device_id) {
        return std::unexpected(unanswered(hub, device_id.error(), again));
    }
    json::Object create;
    create.insert("deviceId", *device_id);
    create.insert("name", *name);
    create.insert("config", *config);
    if (const std::string* parent = mcp::run::text(given, "parent")) {
        std::string parent_id = *parent;
        if (!mcp::run::looks_like_id(*parent)) {
            json::Object vars;
            vars.insert("id", *device_id);
            auto checks = mcp::run::send(hub, "McpDeviceChecks", std::move(vars));
            if (!checks) {
                return std::unexpected(unanswered(hub, checks.error(), again));
            }
            std::vector<std::string> named;
            const json::Value list = mcp::run::at(*checks, "/device/checks");
            for (const json::Value& c : list.if_array() ? *list.if_array() : json::Array{}) {
                if (text_at(c, "/name") == *parent) {
                    named.push_back(text_at(c, "/id"));
                }
            }
            if (named.size() != 1) {
                return std::unexpected(
                    input(fmt::format("parent must name one check of the device: {} are named {}.",
                                      named.size(), mcp::untrusted(*parent)),
                          again));
            }
            parent_id = named.front();
        }
        create.insert("parentId", parent_id);
    }
    for (const CheckField& f : check_fields) {
        if (const json::Value* v = given.find(f.key); f.timing && v && !v->is_null()) {
            create.insert(std::string(f.key), *v);
        }
    }
    json::Object vars;
    vars.insert("input", std::move(create));
    auto made = mcp::run::send(hub, "McpCreateCheck", std::move(vars));
    if (!made) {
        // The hub's sentence sends the reader to an API reference; the help
        // is the one at hand.
        if (hub.shape_refused()) {
            return std::unexpected(
                input(made.error() + " pelko check create --help gives the fields of the file "
                                     "and the settings of each kind of check.",
                      shape_next));
        }
        return std::unexpected(unanswered(hub, made.error(), again));
    }
    return fmt::format("Added the {} check {} ({}).\n", said_by_hub(*made, "/createCheck/type"),
                       said_by_hub(*made, "/createCheck/name"),
                       said_by_hub(*made, "/createCheck/id"));
}

Outcome<std::string> notify_deliveries(const hub::Client& hub,
                                       const std::optional<std::string>& channel, int limit,
                                       const Next& again) {
    if (limit < 1 || limit > most_deliveries) {
        return std::unexpected(
            input(fmt::format("--limit must be 1 to {}.", most_deliveries), again));
    }
    json::Object vars;
    vars.insert("channelId", channel ? json::Value(*channel) : json::Value(nullptr));
    vars.insert("first", limit);
    auto got = mcp::run::send(hub, "McpDeliveries", std::move(vars));
    if (!got) {
        return std::unexpected(unanswered(hub, got.error(), again));
    }
    const auto list = mcp::run::nodes(*got, "/deliveries");
    if (list.nodes.empty()) {
        return std::string("No deliveries.\n");
    }
    std::string out;
    for (const json::Value& d : list.nodes) {
        const json::Value* ok = json::find(d, "/ok");
        const bool sent = ok && ok->if_bool() && *ok->if_bool();
        const json::Value* code = json::find(d, "/code");
        std::string outcome = sent ? "delivered" : "failed";
        if (code && code->if_number()) {
            outcome += fmt::format(" ({})", code->if_number()->text());
        }
        if (const std::string reason = said_by_hub(d, "/reason"); !sent && !reason.empty()) {
            outcome += ": " + reason;
        }
        out += fmt::format("{}  {}  {}  {}\n", said_by_hub(d, "/at"), said_by_hub(d, "/kind"),
                           said_by_hub(d, "/channelName"), outcome);
    }
    return out;
}

}  // namespace cli::commands
