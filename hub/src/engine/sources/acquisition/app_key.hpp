#pragma once

// App keys: the App ID, the installation ID and the App's RSA private key,
// read and checked, and the short-lived App token (an RS256 JSON Web Token)
// signed with them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/credentials/secret.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace hub::engine::sources::acquisition {

enum class KeyRefusal : std::uint8_t { AppId, InstallationId, TooLong, NotRsaPem, TooShort };

// "the App ID must be digits only", ...
std::string_view display(KeyRefusal r);
// "AppId", ...
std::string_view debug_name(KeyRefusal r);

// The longest private key text read.
inline constexpr std::size_t max_pem = 16384;

class AppSigner {
  public:
    static std::expected<AppSigner, KeyRefusal> read(std::uint64_t app_id, std::string_view pem);

    std::uint64_t app_id() const { return app_id_; }

    enum class SignFailed { SignFailed };
    // Issued 60 seconds before `now`, expiring 540 seconds after it.
    std::expected<fleet::credentials::secret::Secret, SignFailed> token(clock::Instant now) const;

  private:
    AppSigner(std::uint64_t app_id, std::shared_ptr<EVP_PKEY> key)
        : app_id_(app_id), key_(std::move(key)) {}
    std::uint64_t app_id_ = 0;
    std::shared_ptr<EVP_PKEY> key_;
};

class AppKey {
  public:
    static std::expected<AppKey, KeyRefusal> read(std::string_view app_id,
                                                  std::string_view installation_id,
                                                  std::string_view pem);

    // The installation ID without leading zeros, as the mint path and the
    // instance key use it.
    const std::string& installation_id() const { return installation_id_; }
    const AppSigner& signer() const { return signer_; }
    // The App ID, "/" and the installation ID.
    std::string instance_key() const;

  private:
    AppKey(std::string installation_id, AppSigner signer)
        : installation_id_(std::move(installation_id)), signer_(std::move(signer)) {}
    std::string installation_id_;
    AppSigner signer_;
};

}  // namespace hub::engine::sources::acquisition
