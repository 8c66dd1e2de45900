/*
 * Checks a builder's proposed updater feed against its job, and later writes that feed out again
 * with a signature in each platform entry. The check parses the text, goes from the shape to the
 * contents and stops at the first mismatch, handing back the one file name the entries agree on.
 * Signing parses the text afresh and shares no state with the check, so it repeats just the tests
 * it needs to reach the entries. Both rest on byte-ordered member names: the check to compare
 * lists of names, the signing to give the same bytes for the same feed and signature.
 */
#include "fleet/builds/publishing/feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fleet/builds/log_lines.hpp"
#include "fleet/checks/probe/rdap/reply.hpp"
#include "json/json.hpp"
#include "text.hpp"

namespace hub::fleet::builds::publishing::feed {

namespace {

// Counts bytes, not characters: 400 characters of three bytes each are 1200 bytes and are refused.
constexpr std::size_t kNotesBytes = 1024;
constexpr std::string_view kNotesOrDate = "The feed's notes or pub_date are not valid.";
constexpr std::string_view kNoPlatforms = "The feed is not a JSON object with platforms.";

// For macOS this is the archive the updater unpacks, not the .dmg that people download.
std::string_view suffix(Target target) {
    return target == Target::LinuxX86_64 ? ".AppImage" : ".app.tar.gz";
}

// The members in byte order of their names, at every level.
json::Value sorted(json::Value value) {
    // An array keeps the order of its items, which carries meaning in JSON; just the objects
    // inside it are reordered.
    if (json::Array* items = value.if_array()) {
        for (json::Value& item : *items) {
            item = sorted(std::move(item));
        }
        return value;
    }
    if (json::Object* members = value.if_object()) {
        std::vector<json::Member> out;
        out.reserve(members->size());
        for (json::Member& m : *members) {
            out.push_back(json::Member{std::move(m.key), sorted(std::move(m.value))});
        }
        std::sort(out.begin(), out.end(),
                  [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        auto rebuilt = json::Object::from_members(std::move(out));
        return rebuilt ? json::Value(std::move(*rebuilt)) : json::Value(json::Object{});
    }
    return value;
}

// The object's member names in byte order.
std::vector<std::string_view> names_of(const json::Object& o) {
    // The views point into the object's own keys, so the list must not be used after the object is
    // gone or changed.
    std::vector<std::string_view> out;
    for (const json::Member& m : o) {
        out.push_back(m.key);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Covers the control ranges below 0x20 and from 0x7f to 0x9f: a carriage return (0x0d) and 0x85
// are refused, 0xa0 passes.
bool control_other_than_tab_or_newline(char32_t c) {
    return c != U'\t' && c != U'\n' && (c < 0x20 || (c >= 0x7f && c <= 0x9f));
}

// Notes the desktop shows as written: UTF-8 without control characters but
// tab and line feed, each line unchanged by the cleaning of builder text.
bool clean_notes(std::string_view notes) {
    if (notes.size() > kNotesBytes || !text::is_utf8(notes)) {
        return false;
    }
    for (std::size_t i = 0; i < notes.size();) {
        // The loop has no step of its own: next_code_point moves i past the character it reads.
        const auto c = text::next_code_point(notes, i);
        if (!c || control_other_than_tab_or_newline(*c)) {
            return false;
        }
    }
    std::string_view rest = notes;
    for (;;) {
        // The last line has no line feed after it; end is then npos and substr takes the
        // remainder, so "a\nb" is checked as "a" and then "b" before the loop ends.
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A line that redaction would alter gets the notes refused, rather than published in
        // another wording than the builder sent.
        if (log_lines::Readings::of(line).redacted() != line) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

std::vector<std::string_view> platforms(Target target) {
    if (target == Target::LinuxX86_64) {
        return {"linux-x86_64"};
    }
    // One universal archive serves both architectures, so the feed has two entries, which check
    // requires to name the same file.
    return {"darwin-aarch64", "darwin-x86_64"};
}

std::optional<std::string> updater_name(Target target, const std::vector<UploadedFile>& files) {
    std::optional<std::string> found;
    for (const UploadedFile& f : files) {
        if (f.name.ends_with(suffix(target))) {
            if (found) {
                return std::nullopt;
            }
            found = f.name;
        }
    }
    return found;
}

std::string signature_name(std::string_view name) {
    return std::string(name) + ".sig";
}

std::expected<std::string, std::string> check(std::string_view text, const FeedContext& context) {
    auto parsed = json::parse(text);
    const json::Object* top = parsed ? parsed->if_object() : nullptr;
    if (top == nullptr) {
        return std::unexpected(std::string("The feed is not a JSON object."));
    }
    // signed_feed carries over whatever members it finds, so a field let through here would be
    // published.
    for (const std::string_view name : names_of(*top)) {
        if (name != "version" && name != "notes" && name != "pub_date" && name != "platforms") {
            return std::unexpected(std::string(
                "The feed has a field other than version, notes, pub_date and platforms."));
        }
    }
    const std::string version = version::to_string(context.version);
    const json::Value* v = top->find("version");
    // Compared as text with the canonical form: for version 1.2.3, "v1.2.3" is refused.
    if (v == nullptr || v->if_string() == nullptr || *v->if_string() != version) {
        return std::unexpected(fmt::format("The feed is not for version {}.", version));
    }
    // Notes and pub_date may be absent, but one that is present must be a string; a JSON null is
    // refused.
    if (const json::Value* notes = top->find("notes")) {
        if (notes->if_string() == nullptr || !clean_notes(*notes->if_string())) {
            return std::unexpected(std::string(kNotesOrDate));
        }
    }
    if (const json::Value* date = top->find("pub_date")) {
        if (date->if_string() == nullptr ||
            !checks::probe::rdap::reply::rfc3339(*date->if_string())) {
            return std::unexpected(std::string(kNotesOrDate));
        }
    }
    const std::string_view target = stored(context.target);
    // An equal version passes, so a release can be published again: with 1.4.0 out, a feed of
    // 1.4.0 goes on and one of 1.3.9 is refused.
    if (context.published && context.version < *context.published) {
        return std::unexpected(fmt::format("{} has published {}, so a feed of {} would go back.",
                                           target, version::to_string(*context.published),
                                           version));
    }
    std::vector<std::string_view> keys = platforms(context.target);
    const json::Value* p = top->find("platforms");
    const json::Object* entries = p == nullptr ? nullptr : p->if_object();
    // The message names the platforms in feed order, while names_of gives byte order, so a sorted
    // copy is compared. Comparing whole lists refuses a missing platform as well as an extra one.
    std::vector<std::string_view> sorted_keys = keys;
    std::sort(sorted_keys.begin(), sorted_keys.end());
    if (entries == nullptr || names_of(*entries) != sorted_keys) {
        return std::unexpected(
            fmt::format("The feed of {} must list exactly {}.", target, fmt::join(keys, " and ")));
    }
    // The closing slash matters: without it, the prefix for 1.2.3 would also fit an address under
    // 1.2.30.
    const std::string prefix = fmt::format("{}/{}/{}/", context.public_base, target, version);
    std::optional<std::string> named;
    for (const std::string_view key : sorted_keys) {
        const json::Object* entry = entries->find(key)->if_object();
        const json::Value* url = entry == nullptr ? nullptr : entry->find("url");
        const std::string* address = url == nullptr ? nullptr : url->if_string();
        // What follows the prefix must be a reported file name in full, so a query or a deeper
        // path does not match the file before it. When known is true, address is not null, which
        // the substr below depends on.
        const bool known =
            address != nullptr && address->starts_with(prefix) &&
            std::any_of(context.files.begin(), context.files.end(), [&](const UploadedFile& f) {
                return std::string_view(*address).substr(prefix.size()) == f.name;
            });
        // The URL must be the entry's one member; a signature sent by the builder is refused,
        // because the hub adds its own.
        if (entry == nullptr || entry->size() != 1 || !known) {
            return std::unexpected(fmt::format(
                "Each feed entry needs only a URL under {}; the hub signs the updater file.",
                prefix));
        }
        std::string file = address->substr(prefix.size());
        // SHA256SUMS and the .dmg are files of the job too, so being a known file is not enough.
        if (!file.ends_with(suffix(context.target))) {
            return std::unexpected(
                fmt::format("The feed does not name the updater file of {}.", target));
        }
        // The first entry sets the name and later ones are held to it.
        if (named && *named != file) {
            return std::unexpected(std::string("The feed's entries must name the same file."));
        }
        named = std::move(file);
    }
    if (!named) {
        return std::unexpected(
            fmt::format("The feed of {} must list exactly {}.", target, fmt::join(keys, " and ")));
    }
    return std::move(*named);
}

std::expected<std::string, std::string> signed_feed(std::string_view text,
                                                    std::string_view signature) {
    auto parsed = json::parse(text);
    // These pointers reach into parsed, so the changes made below are in the document written at
    // the end.
    json::Object* top = parsed ? parsed->if_object() : nullptr;
    json::Value* p = top == nullptr ? nullptr : top->find("platforms");
    json::Object* entries = p == nullptr ? nullptr : p->if_object();
    if (entries == nullptr) {
        return std::unexpected(std::string(kNoPlatforms));
    }
    for (json::Member& m : *entries) {
        json::Object* entry = m.value.if_object();
        if (entry == nullptr) {
            return std::unexpected(std::string(kNoPlatforms));
        }
        // A signature already there is replaced, so no entry ends up with two.
        if (json::Value* old = entry->find("signature")) {
            *old = json::Value(signature);
        } else {
            entry->insert("signature", json::Value(signature));
        }
    }
    // The fixed member order lets a later try rebuild the text and compare it byte for byte with
    // the feed in the bucket.
    return json::write(sorted(std::move(*parsed)));
}

}  // namespace hub::fleet::builds::publishing::feed
