// The desktop's MCP permission commands.

#include "mcp_permissions.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <future>
#include <optional>

#include "environment.hpp"

namespace cli::mcp_permissions {
namespace {

// Turns a hub address, plus a change when writing, into either the view of that hub's tool levels
// or a coded error. read_in and write_in both pass through in_folder, which settles the folder and
// the origin before the permissions are touched, and run carries such work on a thread and turns
// its Answer into JSON. A failure that holds a config error is sorted here: the write kind becomes
// unwritable, every other kind unreadable.
PermissionsError of_config(const contexts::ConfigError& e) {
    return e.kind == contexts::ConfigError::Kind::write ? PermissionsError::unwritable
                                                        : PermissionsError::unreadable;
}

template <class Work>
Answer in_folder(std::string_view hub_origin, Work work) {
    // The folder is looked up before the address is parsed, so when both are bad the answer is
    // no_folder, not invalid_hub.
    auto folder = environment::process_config_dir();
    if (!folder) {
        return std::unexpected(PermissionsError::no_folder);
    }
    auto origin = hub::Origin::parse(hub_origin);
    if (!origin) {
        return std::unexpected(PermissionsError::invalid_hub);
    }
    return work(*folder, *origin);
}

}  // namespace

std::string_view code(PermissionsError e) {
    switch (e) {
        case PermissionsError::invalid_hub:
            return "invalid_hub";
        case PermissionsError::no_folder:
            return "no_folder";
        case PermissionsError::unreadable:
            return "unreadable";
        case PermissionsError::unwritable:
            return "unwritable";
        case PermissionsError::invalid_change:
            return "invalid_change";
        // Leaves the switch for the return below it, which also answers for a value outside the
        // enumerators.
        case PermissionsError::failed:
            break;
    }
    return "failed";
}

std::string_view message(PermissionsError e) {
    switch (e) {
        case PermissionsError::invalid_hub:
            return "the hub address is not valid";
        case PermissionsError::no_folder:
            return "this computer has no configuration folder";
        case PermissionsError::unreadable:
            return "the permissions file cannot be read";
        case PermissionsError::unwritable:
            return "the permissions file cannot be written";
        case PermissionsError::invalid_change:
            return "the change names a tool that does not exist";
        case PermissionsError::failed:
            break;
    }
    return "the permissions could not be changed";
}

json::Value to_json(PermissionsError e) {
    json::Object o;
    o.insert("code", code(e));
    o.insert("message", message(e));
    return o;
}

Answer read_in(std::string_view hub_origin) {
    return in_folder(hub_origin,
                     [](const std::filesystem::path& folder, const hub::Origin& origin) -> Answer {
                         auto shown = mcp::read(folder, origin);
                         if (!shown) {
                             // config() is tested before it is dereferenced; a failed read without
                             // a config error still counts as unreadable.
                             const Failure& f = shown.error();
                             return std::unexpected(f.config() ? of_config(*f.config())
                                                               : PermissionsError::unreadable);
                         }
                         return std::move(*shown);
                     });
}

Answer write_in(std::string_view hub_origin, const mcp::Change& change) {
    return in_folder(hub_origin,
                     [&](const std::filesystem::path& folder, const hub::Origin& origin) -> Answer {
                         auto shown = mcp::edit(folder, origin, change);
                         if (!shown) {
                             // Unlike in read_in, a failure without a config error is put down to
                             // the change itself.
                             const Failure& f = shown.error();
                             return std::unexpected(f.config() ? of_config(*f.config())
                                                               : PermissionsError::invalid_change);
                         }
                         return std::move(*shown);
                     });
}

json::Value run(std::function<Answer()> work) {
    // Empty only until the try or the catch below fills it, which is why it is dereferenced
    // without a check afterwards.
    std::optional<Answer> answer;
    try {
        auto task = std::async(std::launch::async, std::move(work));
        // Blocks until the work ends and rethrows here what it threw, so an exception from the
        // worker, or from failing to start the thread, becomes the failed code.
        answer = task.get();
    } catch (const std::exception&) {
        answer = std::unexpected(PermissionsError::failed);
    }
    if (!*answer) {
        std::fprintf(
            stderr,
            "WARN pelko_desktop::mcp_permissions: the MCP permissions were not read or saved: %s\n",
            std::string(message(answer->error())).c_str());
        return to_json(answer->error());
    }
    return (*answer)->to_json();
}

}  // namespace cli::mcp_permissions
