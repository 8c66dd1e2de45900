#pragma once

// The release files of a target: which names a job of that target and
// version uploads, the content type each is stored with, the running check
// of one object read back against the builder's report, the check of the
// SHA256SUMS listing and which file becomes the stable download.

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::publishing::files {

inline constexpr std::string_view kSums = "SHA256SUMS";
// SHA256SUMS is held in memory whole: no larger than this.
inline constexpr std::int64_t kSumsBytes = 4096;

// "text/plain; charset=utf-8" for SHA256SUMS; for linux-x86_64
// Pelko_<version>_amd64.AppImage; for darwin-universal Pelko.app.tar.gz and
// Pelko_<version>_universal.dmg. None for any other name (compared byte for
// byte).
std::optional<std::string_view> content_type(Target target, const Version& version,
                                             std::string_view name);

// The download file of a release: Pelko_<version>_amd64.AppImage or
// Pelko_<version>_universal.dmg.
std::string download_name(Target target, const Version& version);
// Where the newest release's download is offered: "Pelko-x86_64.AppImage"
// or "Pelko.dmg", at the top of the bucket.
std::string_view stable_name(Target target);

// One object as its bytes arrive: counted, hashed and, for SHA256SUMS,
// kept. A byte past the reported size is refused as it comes.
class Received {
  public:
    explicit Received(UploadedFile expected);

    // The refusal, or nothing: `count` and then `hash`.
    std::optional<std::string> push(std::string_view bytes);
    // The bytes counted and, for SHA256SUMS, kept; the refusal of one past
    // the reported size.
    std::optional<std::string> count(std::string_view bytes);
    // The bytes fed to the SHA-256, which may be done on another thread than
    // `count` as long as every byte comes in order and before `finish`.
    void hash(std::string_view bytes);
    // The kept bytes (SHA256SUMS only), or the refusal of a size or digest
    // that is not the reported one.
    std::expected<std::optional<std::string>, std::string> finish();

  private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::string size_refusal() const;

    UploadedFile expected_;
    std::int64_t count_ = 0;
    std::unique_ptr<EVP_MD_CTX, Free> sha_;
    std::optional<std::string> kept_;
};

// The listing names every other file of the job once with its reported
// SHA-256 ("<sum>  <name>" lines), and nothing else; else the refusal.
std::optional<std::string> check_sums(std::string_view bytes,
                                      const std::vector<UploadedFile>& files);

// The download file and its stable name ("Pelko-x86_64.AppImage",
// "Pelko.dmg"), once the job has a SHA256SUMS of at most 4096 bytes and
// exactly one download file; else the refusal.
std::expected<std::pair<std::string, std::string>, std::string> stable_copy(
    Target target, const std::vector<UploadedFile>& files);

}  // namespace hub::fleet::builds::publishing::files
