#pragma once

// Device secrets bound to their device, kind and host.

#include <expected>
#include <string>
#include <string_view>

#include "fleet/credentials/error.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/stored.hpp"
#include "fleet/credentials/vault.hpp"
#include "ids.hpp"

namespace hub::fleet::credentials {

// The device a secret belongs to and the host the inventory holds for it.
struct DeviceBinding {
    DeviceBinding(ids::DeviceId d, std::string h) : device(d), host(std::move(h)) {}
    // Spelled out: GCC 12 can copy a class with implicit move and copy
    // constructors bitwise when a temporary of it spans a co_await.
    DeviceBinding(const DeviceBinding& o) : device(o.device), host(o.host) {}
    DeviceBinding(DeviceBinding&& o) noexcept : device(o.device), host(std::move(o.host)) {}
    DeviceBinding& operator=(const DeviceBinding&) = default;
    DeviceBinding& operator=(DeviceBinding&&) = default;

    ids::DeviceId device;
    std::string host;
};

namespace host {

// The context every device secret is sealed under.
std::string context(const ids::DeviceId& device, std::string_view kind);
// The context of rows sealed before host binding; used only to open them.
std::string legacy_context(const ids::DeviceId& device, std::string_view kind);

// Equal byte lengths and equal bytes after folding ASCII letters.
bool same_host(std::string_view a, std::string_view b);

std::expected<vault::Sealed, Error> seal(const vault::Vault& vault, const DeviceBinding& binding,
                                         std::string_view kind, const secret::Secret& secret);

std::expected<secret::Secret, Error> open(const vault::Vault& vault, const store::StoredSecret& row,
                                          const DeviceBinding& binding,
                                          std::string_view legacy_context);

}  // namespace host

namespace password {

enum class Protocol { Rdp, Vnc };

// "rdp_password" / "vnc_password"
std::string_view kind(Protocol p);
// The legacy device context of that device's password of that protocol.
std::string context(const ids::DeviceId& device, Protocol p);

}  // namespace password

namespace source {

std::string context(const ids::SourceAccountId& account);

std::expected<vault::Sealed, Error> seal(const vault::Vault& vault,
                                         const ids::SourceAccountId& account,
                                         const secret::Secret& secret);
std::expected<secret::Secret, Error> open(const vault::Vault& vault,
                                          const store::StoredSourceSecret& row,
                                          const ids::SourceAccountId& account);

}  // namespace source

}  // namespace hub::fleet::credentials
