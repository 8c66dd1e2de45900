#pragma once

// The release bucket on the S3-compatible store: its address, name, public
// base and two access keys, read once at start, and the requests made of
// them without any network call (presigned upload addresses, public
// download addresses, and the signed GET, HEAD, PUT, copy and DELETE that
// the publisher sends). Shared read-only; the keys are wiped with the last
// share.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "config.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/publishing/updater_key.hpp"
#include "fleet/credentials/secret.hpp"

namespace hub::fleet::builds::publishing {

// How long a presigned upload address works.
inline constexpr std::chrono::seconds kUploadUrlValid{900};
inline constexpr std::string_view kUploadCacheControl = "public, max-age=3600";

// Why the bucket cannot be opened: which key file, and the kind of the
// failed read ("entity not found", "permission denied", "invalid data").
struct BucketError {
    enum class File { AccessKeyId, SecretAccessKey };
    File file = File::AccessKeyId;
    std::string kind;
};

// "the R2 access key ID file cannot be read (permission denied)".
std::string display(const BucketError& e);

// One presigned PUT: the address, the headers to send exactly as listed
// (content-length, cache-control, content-type) and when it stops working.
struct UploadUrl {
    std::string name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Instant expires_at{};
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One object written: its key, the headers it is stored with and its body.
struct Write {
    std::string key;
    Pairs headers;
    std::string body;
};

// One request signed with AWS Signature Version 4: the address, every
// header to send exactly as listed (the host line comes from the address)
// and the method ("GET", "HEAD", "PUT" or "DELETE").
struct Signed {
    std::string url;
    Pairs headers;
    std::string method;
};

namespace bucket {

// The kind of a failed read, as `BucketError` names it.
struct IoError {
    std::string kind;
};

// One key file: at most 1024 bytes of UTF-8, trimmed, not empty. A longer
// file is refused ("invalid data") rather than signed with part of it.
std::expected<credentials::secret::Secret, IoError> token(const std::filesystem::path& path);

inline constexpr std::size_t kKeyFileBytes = 1024;

}  // namespace bucket

class Bucket {
  public:
    // Reads the two key files named by the settings; the bucket holds the
    // updater key given, or none (no signing: a bucket for uploads only).
    static std::expected<Bucket, BucketError> open(const config::ReleaseSettings& settings);
    static std::expected<Bucket, BucketError> open(const config::ReleaseSettings& settings,
                                                   UpdaterKey updater_key);

    // The key updater archives are signed with; none only for a bucket
    // opened without one.
    const UpdaterKey* updater_key() const { return updater_key_ ? &*updater_key_ : nullptr; }

    // The address of one PUT of `prefix`/`file.name`, signed with the three
    // headers and the host, the payload unsigned, for 900 seconds from `now`.
    UploadUrl upload_url(std::string_view prefix, const UploadedFile& file,
                         std::string_view content_type, Instant now) const;

    // The public base, "/" and the key encoded (slashes kept).
    std::string public_url(std::string_view key) const;

    // Requests of one object at `now`, with no headers of their own and an
    // empty body.
    Signed get(std::string_view key, Instant now) const;
    Signed head(std::string_view key, Instant now) const;
    Signed remove(std::string_view key, Instant now) const;
    // A PUT of the write's body under its key with its headers.
    Signed put(const Write& write, Instant now) const;
    // A server-side copy that the store makes only while the source still
    // has `source_etag`; the copy is stored with "cache-control: no-cache".
    Signed copy(std::string_view source_key, std::string_view source_etag,
                std::string_view destination_key, Instant now) const;
    // The one signer behind the five: the write's headers, then
    // x-amz-content-sha256, x-amz-date and authorization.
    Signed signed_request(std::string_view method, const Write& write, Instant now) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& name() const { return bucket_; }
    const std::string& public_base() const { return public_base_; }
    // The endpoint without its scheme: what requests sign as their host.
    std::string host() const;

  private:
    Bucket(std::string endpoint, std::string bucket, std::string public_base,
           credentials::secret::Secret access_key_id, credentials::secret::Secret secret_access_key)
        : endpoint_(std::move(endpoint)),
          bucket_(std::move(bucket)),
          public_base_(std::move(public_base)),
          access_key_id_(std::move(access_key_id)),
          secret_access_key_(std::move(secret_access_key)) {}

    std::string endpoint_;
    std::string bucket_;
    std::string public_base_;
    credentials::secret::Secret access_key_id_;
    credentials::secret::Secret secret_access_key_;
    std::optional<UpdaterKey> updater_key_;
};

// Publishing on with a bucket, or off (no bucket) when releases are not
// configured or the updater key cannot be used: that is logged as a
// warning and the hub serves on. A key file of the bucket that cannot be
// read is the error, which stops the start.
std::expected<std::shared_ptr<const Bucket>, BucketError> open_bucket(
    const std::optional<config::ReleaseSettings>& settings);

// The schema's slot: a bucket, or none when this hub does not publish.
using SharedBucket = std::shared_ptr<const Bucket>;
struct ReleaseBucket {
    SharedBucket bucket;
};

}  // namespace hub::fleet::builds::publishing
