/*
 * Seals and opens secrets under a context string naming what they belong to, and for device
 * secrets also checks the host they were entered for. `host::seal` puts the host in front of the
 * secret inside the sealed bytes, and `host::open` takes it off again and compares it with the
 * inventory's current host. Rows with a legacy host follow another path: their sealed bytes are
 * the bare secret and the host comes from the row. Source secrets have no host and are bound to
 * their account alone.
 */
#include "fleet/credentials/host.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace hub::fleet::credentials {

namespace {

// These prefixes are part of the context of rows already stored. Changing one would make the
// context at opening differ from the one used at sealing.
constexpr std::string_view kHostBoundPrefix = "pelko.credentials.device_secrets.host_bound";
constexpr std::string_view kLegacyPrefix = "pelko.credentials.device_secrets";
constexpr std::string_view kSourcePrefix = "pelko.credentials.source_secrets";

std::expected<vault::Sealed, Error> parts_of(const store::StoredSecret& row) {
    return vault::Sealed::from_parts(row.nonce, row.ciphertext, row.key_id);
}

}  // namespace

namespace host {

std::string context(const ids::DeviceId& device, std::string_view kind) {
    return fmt::format("{}:{}:{}", kHostBoundPrefix, device.to_string(), kind);
}

std::string legacy_context(const ids::DeviceId& device, std::string_view kind) {
    return fmt::format("{}:{}:{}", kLegacyPrefix, device.to_string(), kind);
}

// "NAS1" and "nas1" match, "nas1" and "nas1." do not. Bytes outside A to Z are compared as they
// are, independent of the locale.
bool same_host(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

std::expected<vault::Sealed, Error> seal(const vault::Vault& vault, const DeviceBinding& binding,
                                         std::string_view kind, const secret::Secret& secret) {
    // The length has to fit the two-byte field written below.
    if (binding.host.size() > 65535) {
        return std::unexpected(Error::of(Error::Kind::Malformed));
    }
    std::vector<std::uint8_t> plain;
    // Reserving the full size keeps the inserts from reallocating, which would leave an unwiped
    // copy of the secret in freed memory.
    plain.reserve(2 + binding.host.size() + secret.size());
    // High byte first: a host of 300 bytes is written as 1 and 44, and `open` reads back 1 * 256 +
    // 44 = 300.
    plain.push_back(static_cast<std::uint8_t>(binding.host.size() >> 8));
    plain.push_back(static_cast<std::uint8_t>(binding.host.size()));
    plain.insert(plain.end(), binding.host.begin(), binding.host.end());
    auto bytes = secret.bytes();
    plain.insert(plain.end(), bytes.begin(), bytes.end());
    auto sealed = vault.seal(plain, context(binding.device, kind));
    // Runs whether or not sealing succeeded, so the joined buffer is wiped on both paths.
    secret::wipe_buffer(plain);
    return sealed;
}

std::expected<secret::Secret, Error> open(const vault::Vault& vault, const store::StoredSecret& row,
                                          const DeviceBinding& binding,
                                          std::string_view legacy_context) {
    auto sealed = parts_of(row);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    if (row.legacy_host) {
        // Opened before the hosts are compared, so a wrong key or damaged row is reported as such
        // and not as a host mismatch.
        auto plain = vault.open(*sealed, legacy_context);
        if (!plain) {
            return std::unexpected(plain.error());
        }
        if (!same_host(*row.legacy_host, binding.host)) {
            return std::unexpected(Error::of(Error::Kind::EnteredForOtherHost));
        }
        return plain;
    }
    auto plain = vault.open(*sealed, context(binding.device, row.kind));
    if (!plain) {
        return std::unexpected(plain.error());
    }
    auto b = plain->bytes();
    // This check must come first: it keeps the subtraction below from wrapping around for fewer
    // than two bytes.
    if (b.size() < 2) {
        return std::unexpected(Error::of(Error::Kind::Malformed));
    }
    std::size_t n = std::size_t{b[0]} << 8 | b[1];
    // With 10 bytes in all, 8 follow the length, so a stated host length of 9 is malformed. A
    // length of exactly 8 passes and leaves an empty secret.
    if (b.size() - 2 < n) {
        return std::unexpected(Error::of(Error::Kind::Malformed));
    }
    std::string_view stored_host(reinterpret_cast<const char*>(b.data() + 2), n);
    if (!text::is_utf8(stored_host)) {
        return std::unexpected(Error::of(Error::Kind::Malformed));
    }
    if (!same_host(stored_host, binding.host)) {
        return std::unexpected(Error::of(Error::Kind::EnteredForOtherHost));
    }
    // Only what follows the host is returned, so callers never see the length or the host.
    return secret::Secret(b.subspan(2 + n));
}

}  // namespace host

namespace password {

std::string_view kind(Protocol p) {
    return p == Protocol::Rdp ? "rdp_password" : "vnc_password";
}

std::string context(const ids::DeviceId& device, Protocol p) {
    return host::legacy_context(device, kind(p));
}

}  // namespace password

namespace source {

std::string context(const ids::SourceAccountId& account) {
    return fmt::format("{}:{}", kSourcePrefix, account.to_string());
}

std::expected<vault::Sealed, Error> seal(const vault::Vault& vault,
                                         const ids::SourceAccountId& account,
                                         const secret::Secret& secret) {
    return vault.seal(secret.bytes(), context(account));
}

std::expected<secret::Secret, Error> open(const vault::Vault& vault,
                                          const store::StoredSourceSecret& row,
                                          const ids::SourceAccountId& account) {
    auto sealed = vault::Sealed::from_parts(row.nonce, row.ciphertext, row.key_id);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    return vault.open(*sealed, context(account));
}

}  // namespace source

}  // namespace hub::fleet::credentials
