/*
 * Turns one text frame into a typed request, and an answer into JSON text. Parsing checks length,
 * outer shape, type tag, exact key set and then path content, and the first failure decides the
 * error. Rendering appends to a string by hand, passing paths and entry names through the JSON
 * writer for escaping. No state is kept between calls.
 */
#include "fleet/sessions/files/protocol.hpp"

#include <date/date.h>

#include <chrono>

#include "json/read.hpp"
#include "json/write.hpp"

namespace hub::fleet::sessions::files::protocol {

namespace {

// Exactly these keys, each once (the reader refuses repeats).
bool has_exactly(const json::Object& o, std::initializer_list<std::string_view> keys) {
    // Equal counts plus every key present leave no room for an extra key, provided the listed keys
    // differ from each other.
    if (o.size() != keys.size()) {
        return false;
    }
    for (std::string_view k : keys) {
        if (!o.contains(k)) {
            return false;
        }
    }
    return true;
}

// Null for a missing path and for one that is not a string. The pointer reaches into the parsed
// object, so parse copies the text into its result.
const std::string* path_of(const json::Object& o) {
    const json::Value* v = o.find("path");
    return v == nullptr ? nullptr : v->if_string();
}

bool good_path(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

std::string_view kind_word(Kind k) {
    switch (k) {
        case Kind::File:
            return "file";
        case Kind::Dir:
            return "dir";
        case Kind::Link:
            return "link";
    }
    return "file";
}

// Whole seconds, so there is no fraction: 86400 gives "1970-01-02T00:00:00Z".
std::string utc_text(std::int64_t seconds) {
    const std::chrono::sys_seconds at{std::chrono::seconds(seconds)};
    return date::format("%Y-%m-%dT%H:%M:%SZ", at);
}

}  // namespace

std::variant<Wire, ParseError> parse(std::string_view text) {
    // Tested before any parsing, which bounds the work per frame: 4096 bytes pass, 4097 do not.
    if (text.size() > kMaxText) {
        return ParseError::TooLong;
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    // An empty or all-blank frame gives npos, which must be ruled out before text is indexed.
    if (first == std::string_view::npos || text[first] != '{') {
        return ParseError::NotAMessage;
    }
    auto value = json::parse(text);
    if (!value || value->if_object() == nullptr) {
        return ParseError::NotAMessage;
    }
    const json::Object& o = *value->if_object();
    const json::Value* tag = o.find("type");
    const std::string* type = tag == nullptr ? nullptr : tag->if_string();
    if (type == nullptr) {
        return ParseError::NotAMessage;
    }
    if (*type == "cancel" || *type == "ping") {
        if (!has_exactly(o, {"type"})) {
            return ParseError::NotAMessage;
        }
        return *type == "cancel" ? Wire(Cancel{}) : Wire(Ping{});
    }
    if (*type == "list" || *type == "download") {
        const std::string* path = path_of(o);
        if (!has_exactly(o, {"type", "path"}) || path == nullptr) {
            return ParseError::NotAMessage;
        }
        // Reached only once the shape is right: an empty path alone gives BadPath, but with an
        // extra key beside it NotAMessage.
        if (!good_path(*path)) {
            return ParseError::BadPath;
        }
        return *type == "list" ? Wire(List{*path}) : Wire(Download{*path});
    }
    if (*type == "upload") {
        const std::string* path = path_of(o);
        const json::Value* size = o.find("size");
        const json::Number* number = size == nullptr ? nullptr : size->if_number();
        const auto bytes = number == nullptr ? std::nullopt : number->to_uint64();
        // The order matters: number is known to be non-null only after bytes holds a value. The
        // sign test refuses "-0" too, whatever it converts to.
        if (!has_exactly(o, {"type", "path", "size"}) || path == nullptr || !bytes ||
            number->text().front() == '-') {
            return ParseError::NotAMessage;
        }
        if (!good_path(*path)) {
            return ParseError::BadPath;
        }
        return Wire(Upload{*path, *bytes});
    }
    return ParseError::NotAMessage;
}

std::string_view word(Refusal refusal) {
    switch (refusal) {
        case Refusal::DownloadOff:
            return "DOWNLOAD_OFF";
        case Refusal::UploadOff:
            return "UPLOAD_OFF";
        case Refusal::NotFound:
            return "NOT_FOUND";
        case Refusal::Denied:
            return "DENIED";
        case Refusal::Exists:
            return "EXISTS";
    }
    return "DENIED";
}

// Tries the alternatives in turn, so the final std::get throws if a new one is added to Listing
// without a branch here.
std::string render(const Listing& listing) {
    std::string out;
    out.reserve(128);
    if (const auto* e = std::get_if<Entries>(&listing)) {
        out += R"({"type":"entries","path":)";
        json::write_string(out, e->path);
        out += R"(,"entries":[)";
        bool first = true;
        for (const Entry& entry : e->entries) {
            out += first ? "" : ",";
            first = false;
            out += R"({"name":)";
            json::write_string(out, entry.name);
            out += R"(,"kind":")";
            out += kind_word(entry.kind);
            out += R"(","size":)";
            // An unknown size is written as null, distinct from 0 for an empty file.
            out += entry.size ? std::to_string(*entry.size) : "null";
            out += R"(,"modifiedAt":)";
            if (entry.modified_at) {
                json::write_string(out, utc_text(*entry.modified_at));
            } else {
                out += "null";
            }
            out += "}";
        }
        out += "]}";
        return out;
    }
    if (const auto* d = std::get_if<DownloadStarts>(&listing)) {
        return R"({"type":"download","size":)" + std::to_string(d->size) + "}";
    }
    out += R"({"type":"refused","reason":")";
    // The words are fixed capitals and underscores, so they go between the quotes unescaped.
    out += word(std::get<Refused>(listing).reason);
    out += R"("})";
    return out;
}

}  // namespace hub::fleet::sessions::files::protocol
