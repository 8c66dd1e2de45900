/*
 * Names a release's files and compares the bytes read back from storage with what the builder
 * reported. A Received follows one object: its chunks pass through the size count and the hash,
 * and finish then gives the verdict, along with the bytes if the object was the checksum listing.
 * That listing is compared with the job's files by check_sums, while stable_copy picks the file
 * that becomes the public download. Failures come back as sentences for the reader, and a failed
 * hash context is held as a null pointer until finish refuses it.
 */
#include "fleet/builds/publishing/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "text.hpp"

namespace hub::fleet::builds::publishing::files {

std::optional<std::string_view> content_type(Target target, const Version& version,
                                             std::string_view name) {
    if (name == kSums) {
        return "text/plain; charset=utf-8";
    }
    if (name == download_name(target, version)) {
        return target == Target::LinuxX86_64 ? "application/vnd.appimage"
                                             : "application/x-apple-diskimage";
    }
    // The archive's name carries no version, so releases are told apart by the version directory
    // of the object key.
    if (target == Target::DarwinUniversal && name == "Pelko.app.tar.gz") {
        return "application/gzip";
    }
    return std::nullopt;
}

// Version 1.2.3 gives Pelko_1.2.3_amd64.AppImage on Linux. That name also has the updater's
// ending, so one file serves as download and updater there; macOS has two files.
std::string download_name(Target target, const Version& version) {
    const std::string v = version::to_string(version);
    return target == Target::LinuxX86_64 ? fmt::format("Pelko_{}_amd64.AppImage", v)
                                         : fmt::format("Pelko_{}_universal.dmg", v);
}

// Without a version in the name, each release's copy takes the place of the one before.
std::string_view stable_name(Target target) {
    return target == Target::LinuxX86_64 ? "Pelko-x86_64.AppImage" : "Pelko.dmg";
}

}  // namespace hub::fleet::builds::publishing::files

namespace hub::fleet::builds::publishing::files {

namespace {

// Lower case, since finish compares the result with the reported text byte for byte. The byte 0x3f
// gives "3" from its high half and "f" from its low half.
std::string hex_of(const unsigned char* bytes, unsigned size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

}  // namespace

Received::Received(UploadedFile expected) : expected_(std::move(expected)), sha_(EVP_MD_CTX_new()) {
    // A failure is not reported here: the null context stays until finish, which refuses the
    // object.
    if (sha_ && EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1) {
        sha_.reset();
    }
    // Set even before a byte arrives, so an empty listing comes out of finish as an empty string
    // and not as none.
    if (expected_.name == kSums) {
        kept_.emplace();
    }
}

std::string Received::size_refusal() const {
    return fmt::format("{} is not the {} bytes the builder reported.", expected_.name,
                       expected_.size);
}

std::optional<std::string> Received::push(std::string_view bytes) {
    auto refused = count(bytes);
    // A refused chunk is not hashed, so the digest is incomplete from then on and the caller has
    // to stop. The count is already past the size, so finish would refuse as well.
    if (!refused) {
        hash(bytes);
    }
    return refused;
}

std::optional<std::string> Received::count(std::string_view bytes) {
    // A size_t can exceed what int64_t holds; it is capped before the cast so that n is not
    // negative.
    const auto n = static_cast<std::int64_t>(
        std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(INT64_MAX)));
    // Tested by subtraction because the sum itself could overflow. With 10 counted and 5 arriving
    // it becomes 15; near the limit it stays at INT64_MAX.
    count_ = count_ > INT64_MAX - n ? INT64_MAX : count_ + n;
    // Reaching the size exactly is fine: of 100 reported bytes, 60 and then 40 pass, and one more
    // is refused. Testing before the append keeps the held bytes within the reported size.
    if (count_ > expected_.size) {
        return size_refusal();
    }
    if (kept_) {
        kept_->append(bytes);
    }
    return std::nullopt;
}

// Touches nothing but the hash context, while count leaves that context alone; this is what lets
// the two run on different threads.
void Received::hash(std::string_view bytes) {
    if (sha_ && EVP_DigestUpdate(sha_.get(), bytes.data(), bytes.size()) != 1) {
        sha_.reset();
    }
}

std::expected<std::optional<std::string>, std::string> Received::finish() {
    // An object that ended early is found here, since count can only notice too many bytes.
    if (count_ != expected_.size) {
        return std::unexpected(size_refusal());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // Finalizing ends the context and the kept bytes are moved out below, so finish is to be
    // called once.
    if (!sha_ || EVP_DigestFinal_ex(sha_.get(), digest, &size) != 1 ||
        hex_of(digest, size) != expected_.sha256) {
        return std::unexpected(
            fmt::format("{} does not have the SHA-256 the builder reported.", expected_.name));
    }
    return std::move(kept_);
}

std::optional<std::string> check_sums(std::string_view bytes,
                                      const std::vector<UploadedFile>& files) {
    const std::string refusal =
        fmt::format("{} does not list each file of the job with its SHA-256.", kSums);
    if (!text::is_utf8(bytes)) {
        return refusal;
    }
    std::vector<std::pair<std::string, std::string>> listed;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A closing line feed leaves nothing behind it and adds no line; a blank line inside the
        // listing has no gap and is refused.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // The first double space divides the line, so a file name may itself contain one.
        const auto gap = line.find("  ");
        if (gap == std::string_view::npos) {
            return refusal;
        }
        // The name goes first, to match the pairs built from the report below.
        listed.emplace_back(std::string(line.substr(gap + 2)), std::string(line.substr(0, gap)));
    }
    std::vector<std::pair<std::string, std::string>> reported;
    for (const UploadedFile& f : files) {
        // The listing cannot hold its own digest, so it is not expected there.
        if (f.name != kSums) {
            reported.emplace_back(f.name, f.sha256);
        }
    }
    // Sorting makes the order of lines irrelevant. Whole lists are compared, so a file listed
    // twice gives two pairs against one and is refused.
    std::sort(listed.begin(), listed.end());
    std::sort(reported.begin(), reported.end());
    if (listed != reported) {
        return refusal;
    }
    return std::nullopt;
}

std::expected<std::pair<std::string, std::string>, std::string> stable_copy(
    Target target, const std::vector<UploadedFile>& files) {
    // This is the reported size; Received refuses bytes beyond it, so together they bound the
    // memory the listing takes.
    const bool has_sums = std::any_of(files.begin(), files.end(), [](const UploadedFile& f) {
        return f.name == kSums && f.size <= kSumsBytes;
    });
    if (!has_sums) {
        return std::unexpected(
            fmt::format("The job has no {} of at most {} bytes.", kSums, kSumsBytes));
    }
    // On macOS the download is the .dmg, unlike the updater's archive in feed.cpp.
    const std::string_view suffix = target == Target::LinuxX86_64 ? ".AppImage" : ".dmg";
    const std::string_view stable = stable_name(target);
    std::vector<const UploadedFile*> downloads;
    for (const UploadedFile& f : files) {
        if (f.name.ends_with(suffix)) {
            downloads.push_back(&f);
        }
    }
    if (downloads.size() != 1) {
        return std::unexpected(fmt::format("The job needs exactly one {} file.", suffix));
    }
    const UploadedFile* download = downloads.front();
    return std::pair{download->name, std::string(stable)};
}

}  // namespace hub::fleet::builds::publishing::files
