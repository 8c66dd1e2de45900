#pragma once

// The release files of the recorded bundle (with their SHA-256 digests and
// the SHA256SUMS text over them) and the upload of one of them to the
// address the hub gave, after checking the address and its headers.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/artifact.hpp"
#include "builder/error.hpp"
#include "builder/job.hpp"
#include "json/value.hpp"
#include "url/url.hpp"

namespace pelko_desktop::builder::upload {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds request_limit{900};

using Digest = std::array<std::uint8_t, 32>;

struct ReleaseFile {
    std::string name;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

json::Value to_json(const ReleaseFile& file);

struct UploadHeader {
    std::string name;
    std::string value;
};

struct Upload {
    std::string name;
    std::string url;
    std::vector<UploadHeader> headers;
};

struct Put {
    url::Url address;
    std::string cache_control;
    std::optional<std::string> content_type;
};

std::string hex(const Digest& digest);
// The last component of the path when it is a UTF-8 name.
std::optional<std::string> file_name(const fs::path& path);

// The digest of the file, read in pieces.
std::expected<Digest, BuilderError> sha256_of(artifact::File file);
ReleaseFile described(std::string name, std::string_view bytes);
// The updater (matching the bundle's digest) and the disk image if any, each
// hashed in pieces from its file.
std::expected<std::vector<ReleaseFile>, BuilderError> bundle_files(const fs::path& folder,
                                                                   const Bundle& b);
std::string sums(const std::vector<ReleaseFile>& files);
// The listing: the bundle's files, then SHA256SUMS; and the updater's name.
std::expected<json::Value, BuilderError> release_files(const fs::path& folder, const Bundle& b);
// What one release file's PUT carries: SHA256SUMS as its text, any other
// from its open file, read in pieces as it goes (never whole into memory).
struct Body {
    std::string text;
    std::optional<artifact::File> file;  // sent instead of the text
    std::uint64_t size = 0;
    // The updater's bundled digest, checked over the bytes as they go.
    std::optional<Digest> expected;
};
std::expected<Body, BuilderError> file_body(const fs::path& folder, const Bundle& b,
                                            std::string_view name);
// "darwin-universal" or "linux-x86_64", the version and the name.
std::string key_of(const Bundle& b, std::string_view name);
std::expected<Put, BuilderError> checked(const Upload& upload, std::uint64_t size,
                                         std::string_view key);
// One PUT of the body. Bundle when the updater's bytes turned out not to be
// the bundled ones (its last piece then never went out), Upload for any
// other failure.
boost::asio::awaitable<std::expected<void, BuilderError>> send(Put put, Body body);

}  // namespace pelko_desktop::builder::upload
