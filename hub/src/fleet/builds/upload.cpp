/*
 * Checks a builder's file list and proposed feed and brings both into one fixed form, so that
 * equal content is stored as equal text. Both entry points either return the normalised value or
 * refuse with a field error that names the input; nothing is stored here. The feed is parsed,
 * sorted by canonical, written compactly and then measured again.
 */
#include "fleet/builds/upload.hpp"

#include <map>
#include <set>
#include <utility>

#include "json/json.hpp"
#include "text.hpp"

namespace hub::fleet::builds::upload {

namespace {

constexpr std::string_view kFileCount = "Report 1 to 8 files.";
constexpr std::string_view kBadName = "Each file needs one plain file name, used once.";
constexpr std::string_view kBadDigest = "Each SHA-256 is 64 hex digits.";
constexpr std::string_view kBadSize = "Each size is above zero.";
constexpr std::string_view kBadFeed = "The feed is a JSON object of at most 64 KiB.";
constexpr std::size_t kNameBytes = 128;
constexpr std::size_t kDigestDigits = 64;

bool ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The first character may not be a full stop or a hyphen, which rules out "..", hidden files and
// names that read like options. Slashes and spaces are refused everywhere.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > kNameBytes) {
        return false;
    }
    if (!ascii_alnum(name.front()) && name.front() != '_') {
        return false;
    }
    for (char c : name.substr(1)) {
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

api_errors::FieldError on_files(std::string_view message) {
    return api_errors::FieldError::make("files", message);
}

// The value with every object's members in byte order of their names, a
// repeated name keeping its last value.
json::Value canonical(json::Value value) {
    // Array items keep their order, since it carries meaning in JSON; only the objects inside them
    // are sorted. The recursion goes as deep as the value is nested.
    if (json::Array* items = value.if_array()) {
        json::Array out;
        out.reserve(items->size());
        for (json::Value& item : *items) {
            out.push_back(canonical(std::move(item)));
        }
        return json::Value(std::move(out));
    }
    if (json::Object* members = value.if_object()) {
        std::map<std::string, json::Value> sorted;
        for (json::Member& m : *members) {
            // Overwriting is what makes the last of the repeated names win: {"b":1,"a":2,"b":3}
            // becomes {"a":2,"b":3}.
            sorted.insert_or_assign(std::move(m.key), canonical(std::move(m.value)));
        }
        json::Object out;
        for (auto& [key, member] : sorted) {
            out.insert(key, std::move(member));
        }
        return json::Value(std::move(out));
    }
    return value;
}

}  // namespace

std::expected<std::vector<UploadedFile>, api_errors::FieldError> files(
    std::vector<UploadedFile> requested) {
    if (requested.empty() || requested.size() > kMaxFiles) {
        return std::unexpected(on_files(kFileCount));
    }
    std::set<std::string> names;
    for (UploadedFile& file : requested) {
        // The set holds lower-case copies, so "App.zip" and "app.zip" clash while the returned
        // name keeps its spelling. The name is checked before it is inserted.
        if (!plain_name(file.name) || !names.insert(ascii_lower(file.name)).second) {
            return std::unexpected(on_files(kBadName));
        }
        if (file.sha256.size() != kDigestDigits) {
            return std::unexpected(on_files(kBadDigest));
        }
        for (char& c : file.sha256) {
            if (hub::text::hex_value(c) < 0) {
                return std::unexpected(on_files(kBadDigest));
            }
            if (c >= 'A' && c <= 'F') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (file.size < 1) {
            return std::unexpected(on_files(kBadSize));
        }
    }
    return requested;
}

std::expected<std::string, api_errors::FieldError> feed(std::string_view text) {
    const auto refused = std::unexpected(api_errors::FieldError::make("feed", kBadFeed));
    if (text.size() > kFeedBytes) {
        return refused;
    }
    json::ReadOptions options;
    // Lets repeated names through the parser, so that canonical settles them.
    options.repeated_keys = true;
    auto parsed = json::parse(text, options);
    if (!parsed || !parsed->if_object()) {
        return refused;
    }
    std::string compact = json::write(canonical(std::move(*parsed)));
    // The limit also holds for the stored text, whose length need not be that of the input.
    if (compact.size() > kFeedBytes) {
        return refused;
    }
    return compact;
}

}  // namespace hub::fleet::builds::upload
