// The key store on libsecret, and how its failures become the six codes.

#include "keystore.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace pelko_desktop::keystore {
namespace {

// The static gives libsecret one schema that lives as long as the process. The entry with a null
// name ends the attribute list, and the two names before it must match the "service" and "account"
// pairs passed in each call below.
const SecretSchema* schema() {
    // DONT_MATCH_NAME: items are found by their two attributes alone, as
    // secret-tool and other readers look them up.
    static const SecretSchema s = {"app.pelko.desktop.Token",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, {}}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct ErrorFree {
    // unique_ptr skips its deleter for null, so an ErrorPtr can wrap the raw pointer after a call
    // whether or not that call failed.
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Turns a GLib error into one of the store's codes by domain first, since code numbers mean
// something only within their domain. It borrows the error; the caller's ErrorPtr still frees it.
Error mapped(const GError* error) {
    if (error == nullptr) {
        // A refusal without a cause is a dismissed prompt.
        return Error::Denied;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            // The service is absent, could not be started or did not answer, so no decision about
            // access was made. The two codes after this group are real refusals.
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_TIMEOUT:
                return Error::Unavailable;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return Error::Denied;
            default:
                break;
        }
        // gnome-keyring answers a locked collection with its own error name.
        g_autofree gchar* remote = g_dbus_error_get_remote_error(error);
        if (remote != nullptr &&
            std::string_view(remote).find("IsLocked") != std::string_view::npos) {
            return Error::Denied;
        }
        return Error::Failed;
    }
    // The same code that locked_item leads to, so a locked store reads alike whether libsecret
    // reports it as an error or passes over the item.
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return Error::Denied;
    }
    if (error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_CANCELLED) {
            return Error::Denied;
        }
        // No session bus at all.
        if (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_FAILED ||
            error->code == G_IO_ERROR_INVALID_ARGUMENT) {
            return Error::Unavailable;
        }
    }
    return Error::Failed;
}

// The last branch takes whatever is not Access or Mark, so a new Kind needs its own branch or its
// items land under the builder service.
std::string_view service_of(Kind kind) {
    return kind == Kind::Access ? access_service
           : kind == Kind::Mark ? mark_service
                                : builder_service;
}

bool valid_utf8(std::string_view bytes) {
    // The explicit length means the bytes need no terminator. With a length given, GLib also
    // refuses a NUL byte inside the text.
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

// Lookups, stores and deletions need the session bus; a missing bus is
// told apart from a missing service up front.
std::optional<Error> bus_missing() {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (bus == nullptr) {
        return Error::Unavailable;
    }
    // g_bus_get_sync hands out a reference of our own. The call was a probe, so the reference is
    // dropped at once.
    g_object_unref(bus);
    return std::nullopt;
}

// A lookup passes over locked items without a word: an item that is there
// but locked is a refusal, not an absence.
bool locked_item(const std::string& service, const std::string& account) {
    GError* raw = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (secrets == nullptr) {
        return false;
    }
    GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(),
                                                     "account", account.c_str(), nullptr);
    // GLib expects the error slot to be null on entry, so raw is cleared before its second use.
    // Each error has its own ErrorPtr.
    raw = nullptr;
    // SECRET_SEARCH_ALL asks for every match instead of the first one. Without an unlock flag the
    // search leaves locked items locked and raises no prompt. A failed search gives a null list,
    // so the loop does not run and the result is false.
    GList* items =
        secret_service_search_sync(secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &raw);
    ErrorPtr search_error(raw);
    bool locked = false;
    for (GList* at = items; at != nullptr; at = at->next) {
        locked = locked || secret_item_get_locked(SECRET_ITEM(at->data));
    }
    // The list holds a reference to each item, so both the items and the list nodes are released
    // here.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);
    return locked;
}

// Takes any account text; the origin test is left to clear_token. Clearing an entry that does not
// exist succeeds.
std::expected<void, Error> clear_entry(std::string_view service, std::string_view account) {
    if (auto missing = bus_missing()) {
        return std::unexpected(*missing);
    }
    // The C calls need terminated strings, which a string_view does not promise.
    const std::string s(service), a(account);
    GError* raw = nullptr;
    // The returned boolean is not used: false without an error means that nothing was removed,
    // which is either an absent item or a locked one. The locked_item check below tells these
    // apart.
    secret_password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    ErrorPtr error(raw);
    if (error) {
        return std::unexpected(mapped(error.get()));
    }
    if (locked_item(s, a)) {
        return std::unexpected(Error::Denied);
    }
    return {};
}

}  // namespace

std::string_view code(Error error) {
    switch (error) {
        case Error::Unavailable:
            return "unavailable";
        case Error::Denied:
            return "denied";
        case Error::Empty:
            return "empty";
        case Error::Origin:
            return "origin";
        case Error::Failed:
            return "failed";
        case Error::Caller:
            // Caller leaves the switch to reach the final return, so every path returns a word. No
            // function in this file produces this code itself.
            break;
    }
    return "caller";
}

std::string_view message(Error error) {
    switch (error) {
        case Error::Unavailable:
            return "the OS key store is not available";
        case Error::Denied:
            return "the OS key store refused access";
        case Error::Empty:
            return "the token is empty";
        case Error::Origin:
            return "the hub origin is not an https origin";
        case Error::Failed:
            return "the OS key store failed";
        case Error::Caller:
            break;
    }
    return "only the main window may use the builder token";
}

bool origin_accepted(std::string_view origin) {
    if (origin.size() < 8) {
        return false;
    }
    std::string_view rest;
    if (origin.starts_with("https://")) {
        rest = origin.substr(8);
        if (rest.empty()) {
            return false;
        }
    } else if (origin.starts_with("http://127.0.0.1")) {
        const auto port = origin.substr(16);
        if (!port.empty()) {
            if (port.size() < 2 || port.size() > 6 || port[0] != ':') {
                return false;
            }
            for (char c : port.substr(1)) {
                if (c < '0' || c > '9') {
                    return false;
                }
            }
        }
        rest = origin.substr(7);
    } else {
        return false;
    }
    // The origin becomes the account attribute unchanged, so two spellings would name two items.
    // Refusing upper case and '/' keeps out variants such as a trailing slash, and refusing '@'
    // keeps out user names.
    for (char c : rest) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                        c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Three results: a token, an empty optional when no item exists, or an error. The origin is tested
// first, so a refused one never reaches the bus.
std::expected<std::optional<std::string>, Error> read_token(Kind kind, std::string_view origin) {
    if (!origin_accepted(origin)) {
        return std::unexpected(Error::Origin);
    }
    if (auto missing = bus_missing()) {
        return std::unexpected(*missing);
    }
    const std::string s(service_of(kind)), a(origin);
    GError* raw = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) {
        return std::unexpected(mapped(error.get()));
    }
    // Null without an error covers both no item and a locked one. Only the first may be reported
    // as an absent token.
    if (value == nullptr) {
        if (locked_item(s, a)) {
            return std::unexpected(Error::Denied);
        }
        return std::optional<std::string>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the SecretValue, so they are copied by length before it is released.
    std::string token(bytes, length);
    secret_value_unref(value);
    if (!valid_utf8(token)) {
        // The rejected copy is wiped before its memory is given back; explicit_bzero is a call the
        // optimiser may not drop.
        explicit_bzero(token.data(), token.size());
        return std::unexpected(Error::Failed);
    }
    return std::optional<std::string>(std::move(token));
}

std::expected<void, Error> write_token(Kind kind, std::string_view origin, std::string_view token) {
    if (!origin_accepted(origin)) {
        return std::unexpected(Error::Origin);
    }
    if (token.empty()) {
        return std::unexpected(Error::Empty);
    }
    if (auto missing = bus_missing()) {
        return std::unexpected(*missing);
    }
    const std::string s(service_of(kind)), a(origin);
    const std::string label =
        std::string(kind == Kind::Access ? "Pelko access token for " : "Pelko builder token for ") +
        a;
    // libsecret copies the token into the value, so the caller's view need not outlive this call.
    SecretValue* value =
        secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GError* raw = nullptr;
    // Storing under attributes that already match an item in the collection updates that item, so
    // writing again for the same origin replaces the token.
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &raw, "service",
        s.c_str(), "account", a.c_str(), nullptr);
    // Released before the result is examined, so success and failure both drop our reference.
    secret_value_unref(value);
    ErrorPtr error(raw);
    // The boolean decides, not the error: a false result with no error reaches mapped as null and
    // becomes Denied.
    if (!stored) {
        return std::unexpected(mapped(error.get()));
    }
    return {};
}

std::expected<void, Error> clear_token(Kind kind, std::string_view origin) {
    if (!origin_accepted(origin)) {
        return std::unexpected(Error::Origin);
    }
    return clear_entry(service_of(kind), origin);
}

// Calls clear_entry directly because these account names are not origins and clear_token would
// refuse them. Both deletions run before either result is looked at, so a failure of the first
// does not keep the second entry; if both fail, the first error is returned.
std::expected<void, Error> forget_updater_key() {
    auto first = clear_entry(access_service, "updater-key");
    auto second = clear_entry(access_service, "updater-key-public");
    if (!first) {
        return first;
    }
    return second;
}

}  // namespace pelko_desktop::keystore
