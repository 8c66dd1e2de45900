/*
 * Loads the bucket's keys and turns object names into signed requests. `open_bucket` is the entry
 * at start: it opens the updater key, then the bucket with its two key files, and shares the
 * result as const. Signing has two forms: `upload_url` puts the signature in the query and leaves
 * the payload unsigned, while `signed_request` puts it in a header and covers the body's hash. The
 * GET, HEAD, DELETE, PUT and copy methods describe their request as a `Write` and leave the
 * signing to `signed_request`.
 */
#include "fleet/builds/publishing/bucket.hpp"

#include <fmt/format.h>

#include <chrono>

#include "fleet/builds/detail/utf8.hpp"
#include "fleet/builds/publishing/sigv4.hpp"
#include "fleet/builds/publishing/updater_key.hpp"
#include "fleet/events/process_log.hpp"
#include "text.hpp"

namespace hub::fleet::builds::publishing {

namespace {

using credentials::secret::Secret;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::builds::publishing"};

// Covers both text that is not UTF-8 and a file that is blank once trimmed; the message does not
// tell them apart.
constexpr std::string_view kInvalidData = "invalid data";

}  // namespace

std::string display(const BucketError& e) {
    const std::string_view which = e.file == BucketError::File::AccessKeyId
                                       ? "the R2 access key ID file"
                                       : "the R2 secret access key file";
    return fmt::format("{} cannot be read ({})", which, e.kind);
}

namespace bucket {

std::expected<Secret, IoError> token(const std::filesystem::path& path) {
    // The size limit applies to the file as read, before trimming, so surrounding whitespace
    // counts towards the 1024 bytes.
    auto held = updater_key::read_secret(path, kKeyFileBytes);
    if (!held) {
        return std::unexpected(IoError{std::move(held.error().kind)});
    }
    const std::string_view read = held->text();
    if (!text::is_utf8(read)) {
        return std::unexpected(IoError{std::string(kInvalidData)});
    }
    // A view into `held`, which must outlive its use. Whitespace left around a key would become
    // part of the signing input and spoil the signatures.
    const std::string_view trimmed = detail::trim(read);
    if (trimmed.empty()) {
        return std::unexpected(IoError{std::string(kInvalidData)});
    }
    return Secret(trimmed);
}

}  // namespace bucket

std::expected<Bucket, BucketError> Bucket::open(const config::ReleaseSettings& settings) {
    // Read first, so when both files are unreadable the error names the access key ID.
    auto id = bucket::token(settings.access_key_id_file);
    if (!id) {
        return std::unexpected(BucketError{BucketError::File::AccessKeyId, id.error().kind});
    }
    auto secret = bucket::token(settings.secret_access_key_file);
    if (!secret) {
        return std::unexpected(
            BucketError{BucketError::File::SecretAccessKey, secret.error().kind});
    }
    return Bucket(settings.endpoint, settings.bucket, settings.public_base, std::move(*id),
                  std::move(*secret));
}

std::expected<Bucket, BucketError> Bucket::open(const config::ReleaseSettings& settings,
                                                UpdaterKey updater_key) {
    auto bucket = open(settings);
    if (bucket) {
        // Added after the plain open succeeded; on failure the error passes through and the
        // updater key is dropped.
        bucket->updater_key_.emplace(std::move(updater_key));
    }
    return bucket;
}

std::expected<std::shared_ptr<const Bucket>, BucketError> open_bucket(
    const std::optional<config::ReleaseSettings>& settings) {
    // A null pointer here is a success meaning "does not publish"; callers must test the pointer
    // as well as the `expected`.
    if (!settings) {
        return nullptr;
    }
    // Tried before the bucket's key files: with an unusable updater key those files are not read,
    // so a fault in them cannot stop the start.
    auto key = UpdaterKey::open(*settings);
    if (!key) {
        logger.warn("publishing is off: the updater key cannot be used",
                    {{"domain", "builds"}, {"error", display(key.error())}});
        return nullptr;
    }
    auto bucket = Bucket::open(*settings, std::move(*key));
    if (!bucket) {
        return std::unexpected(std::move(bucket.error()));
    }
    return std::make_shared<const Bucket>(std::move(*bucket));
}

std::string Bucket::host() const {
    // For an https endpoint the marker is found at 5 and the host starts at 8. Whatever follows is
    // kept, including a port, so the endpoint must carry no path or trailing slash.
    const auto scheme = endpoint_.find("://");
    if (scheme == std::string::npos) {
        return endpoint_;
    }
    return endpoint_.substr(scheme + 3);
}

UploadUrl Bucket::upload_url(std::string_view prefix, const UploadedFile& file,
                             std::string_view content_type, Instant now) const {
    const sigv4::Keys keys{access_key_id_.text(), secret_access_key_.text()};
    sigv4::Request request;
    request.method = "PUT";
    request.host = host();
    // Kept unencoded here and encoded once for the address below; encoding it twice would turn a
    // percent sign into %25.
    request.path = fmt::format("/{}/{}/{}", bucket_, prefix, file.name);
    // These are signed, so the sender cannot change them: an address made for a 5000-byte file
    // does not fit a PUT of 6000 bytes.
    std::vector<std::pair<std::string, std::string>> headers{
        {"content-length", std::to_string(file.size)},
        {"cache-control", std::string(kUploadCacheControl)},
        {"content-type", std::string(content_type)}};
    request.headers = headers;
    // Needs the host and headers in place, and must come before the query, which lists the signed
    // names.
    const std::string signed_headers = sigv4::canonical_headers(request).signed_headers;
    request.query = {
        {"X-Amz-Algorithm", std::string(sigv4::kAlgorithm)},
        {"X-Amz-Credential", fmt::format("{}/{}", access_key_id_.text(), sigv4::scope(keys, now))},
        {"X-Amz-Date", sigv4::amz_date(now)},
        {"X-Amz-Expires", std::to_string(kUploadUrlValid.count())},
        {"X-Amz-SignedHeaders", signed_headers},
    };
    // The hub does not have the file's bytes at this point, so the payload marker takes the place
    // of a hash. The signature covers the query above and is therefore appended to the address
    // afterwards.
    const std::string signature = sigv4::signature(keys, request, sigv4::kUnsignedPayload, now);
    UploadUrl out;
    out.name = file.name;
    out.url =
        fmt::format("{}{}?{}&X-Amz-Signature={}", endpoint_, sigv4::encode(request.path, true),
                    sigv4::canonical_query(request.query), signature);
    out.headers = std::move(headers);
    out.expires_at = now + kUploadUrlValid;
    return out;
}

// The bucket's name is not added, unlike in signed paths; the public base has to lead to the
// bucket's content by itself.
std::string Bucket::public_url(std::string_view key) const {
    return fmt::format("{}/{}", public_base_, sigv4::encode(key, true));
}

Signed Bucket::signed_request(std::string_view method, const Write& write, Instant now) const {
    const sigv4::Keys keys{access_key_id_.text(), secret_access_key_.text()};
    sigv4::Request request;
    request.method = std::string(method);
    request.host = host();
    request.path = fmt::format("/{}/{}", bucket_, write.key);
    request.headers = write.headers;
    // The hash goes into both the header and the signature, so a body changed after signing no
    // longer matches. An empty body is hashed like any other.
    const std::string payload = sigv4::sha256_hex(write.body);
    request.headers.emplace_back("x-amz-content-sha256", payload);
    request.headers.emplace_back("x-amz-date", sigv4::amz_date(now));
    // Taken after the hash and date headers were added, so both are signed along with the write's
    // own. `authorization` is added later because it contains the signature.
    const std::string signed_headers = sigv4::canonical_headers(request).signed_headers;
    const std::string signature = sigv4::signature(keys, request, payload, now);
    Signed out;
    out.url = endpoint_ + sigv4::encode(request.path, true);
    out.headers = std::move(request.headers);
    out.headers.emplace_back(
        "authorization",
        fmt::format("{} Credential={}/{},SignedHeaders={},Signature={}", sigv4::kAlgorithm,
                    access_key_id_.text(), sigv4::scope(keys, now), signed_headers, signature));
    out.method = std::string(method);
    return out;
}

Signed Bucket::get(std::string_view key, Instant now) const {
    return signed_request("GET", Write{std::string(key), {}, {}}, now);
}

Signed Bucket::head(std::string_view key, Instant now) const {
    return signed_request("HEAD", Write{std::string(key), {}, {}}, now);
}

Signed Bucket::remove(std::string_view key, Instant now) const {
    return signed_request("DELETE", Write{std::string(key), {}, {}}, now);
}

Signed Bucket::put(const Write& write, Instant now) const {
    return signed_request("PUT", write, now);
}

Signed Bucket::copy(std::string_view source_key, std::string_view source_etag,
                    std::string_view destination_key, Instant now) const {
    Write write;
    write.key = std::string(destination_key);
    // The source path is encoded here because it travels as a header value; `signed_request`
    // encodes the destination. The etag condition makes the store refuse if the source was
    // replaced meanwhile. Without REPLACE the store would keep the source's metadata and ignore
    // the new cache-control.
    write.headers = {
        {"x-amz-copy-source", sigv4::encode(fmt::format("/{}/{}", bucket_, source_key), true)},
        {"x-amz-copy-source-if-match", std::string(source_etag)},
        {"x-amz-metadata-directive", "REPLACE"},
        {"cache-control", "no-cache"},
    };
    return signed_request("PUT", write, now);
}

}  // namespace hub::fleet::builds::publishing
