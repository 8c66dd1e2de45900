#include "provider_github/live/contents.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "encoding/base64.hpp"
#include "encoding/text.hpp"
#include "provider_github/live/order.hpp"
#include "provider_github/live/path.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github::live {

namespace {

// One item, its strings copied or, from a value handed over, taken.
template <class V>
std::optional<contents::Raw> raw_of(V&& value) {
    record::Reader f(std::forward<V>(value),
                     {"type", "name", "path", "size", "sha", "content", "encoding", "target",
                      "submodule_git_url", "download_url"});
    contents::Raw r;
    r.type = f.text("type");
    r.name = f.text("name");
    r.path = f.text("path");
    r.size = f.optional_whole("size");
    r.sha = f.text("sha");
    r.content = f.optional_text("content");
    r.encoding = f.optional_text("encoding");
    r.target = f.optional_text("target");
    r.submodule_git_url = f.optional_text("submodule_git_url");
    r.download_url = f.optional_text("download_url");
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

}  // namespace

std::optional<contents::Raw> Reads<contents::Raw>::from(const json::Value& value) {
    return raw_of(value);
}

std::optional<contents::Raw> Reads<contents::Raw>::from(json::Value&& value) {
    return raw_of(std::move(value));
}

std::optional<contents::Answer> Reads<contents::Answer>::from(const json::Value& value) {
    if (auto listing = Reads<std::vector<contents::Raw>>::from(value)) {
        return contents::Answer{std::move(*listing)};
    }
    if (auto one = Reads<contents::Raw>::from(value)) {
        return contents::Answer{std::move(*one)};
    }
    return std::nullopt;
}

std::optional<contents::Answer> Reads<contents::Answer>::from(json::Value&& value) {
    if (auto listing = Reads<std::vector<contents::Raw>>::from(std::move(value))) {
        return contents::Answer{std::move(*listing)};
    }
    // A listing that did not read may have lost strings to its first
    // elements, but then its first element is a record, which no item in
    // the form of an array reads as its type: the item reads as it would
    // have.
    if (auto one = Reads<contents::Raw>::from(std::move(value))) {
        return contents::Answer{std::move(*one)};
    }
    return std::nullopt;
}

namespace contents {

namespace {

constexpr std::string_view subject = "code";

File file_of(const Raw& item) {
    return File{item.name, item.path, item.sha, item.size.value_or(0)};
}

}  // namespace

std::optional<EntryKind> kind_of(const Raw& item) {
    if (item.type == "dir") {
        return EntryKind::Directory;
    }
    if (item.type == "file") {
        return item.submodule_git_url || !item.download_url ? EntryKind::Submodule
                                                            : EntryKind::File;
    }
    if (item.type == "symlink") {
        return EntryKind::Symlink;
    }
    if (item.type == "submodule") {
        return EntryKind::Submodule;
    }
    return std::nullopt;
}

std::expected<Request, Problem> request(std::string_view repository, std::string_view path,
                                        std::optional<std::string_view> ref) {
    auto tail = path::contents_tail(path);
    if (!tail) {
        return std::unexpected(std::move(tail.error()));
    }
    std::vector<QueryPair> query;
    if (ref) {
        auto value = path::ref_value(*ref, subject);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        query.emplace_back("ref", std::move(*value));
    }
    return get(repository, *tail, std::move(query), std::nullopt);
}

std::expected<Request, Problem> file_request(std::string_view repository, std::string_view path,
                                             std::optional<std::string_view> ref) {
    return request(repository, path, ref);
}

std::expected<Request, Problem> directory_request(std::string_view repository,
                                                  std::string_view path,
                                                  std::optional<std::string_view> ref) {
    return request(repository, path, ref);
}

std::expected<std::optional<Directory>, Problem> directory_parse(const SourceReply& reply) {
    auto answer = read<Answer>(reply, subject);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    auto* items = std::get_if<std::vector<Raw>>(&*answer);
    if (items == nullptr) {
        return std::optional<Directory>{};
    }
    Directory d;
    d.partial = items->size() >= partial_listing;
    std::vector<Entry> entries;
    std::vector<std::string> lower;  // each entry's key, made once
    entries.reserve(items->size());
    lower.reserve(items->size());
    for (auto& item : *items) {
        const auto kind = kind_of(item);
        if (!kind) {
            continue;
        }
        Entry e;
        e.size = *kind == EntryKind::File ? item.size.value_or(0) : 0;
        e.kind = *kind;
        e.name = std::move(item.name);
        e.path = std::move(item.path);
        e.sha = std::move(item.sha);
        lower.push_back(order::lowered(e.name));
        entries.push_back(std::move(e));
    }
    // The places are sorted rather than the entries, which a merge would
    // move many times over; equal keys keep their order all the same.
    std::vector<std::uint32_t> places(entries.size());
    std::iota(places.begin(), places.end(), std::uint32_t{0});
    std::stable_sort(places.begin(), places.end(), [&](std::uint32_t a, std::uint32_t b) {
        const bool a_dir = entries[a].kind == EntryKind::Directory;
        const bool b_dir = entries[b].kind == EntryKind::Directory;
        if (a_dir != b_dir) {
            return a_dir;
        }
        if (const int c = lower[a].compare(lower[b]); c != 0) {
            return c < 0;
        }
        return entries[a].name < entries[b].name;
    });
    d.entries.reserve(places.size());
    for (const std::uint32_t at : places) {
        d.entries.push_back(std::move(entries[at]));
    }
    return std::optional<Directory>{std::move(d)};
}

std::expected<FileRead, Problem> file_content(Raw item) {
    File file = file_of(item);
    const std::uint64_t size = item.size.value_or(0);
    if (size > max_file) {
        return file_read::TooLarge{std::move(file)};
    }
    if (size != 0 && (!item.content || item.content->empty())) {
        return file_read::TooLarge{std::move(file)};
    }
    if (item.encoding && *item.encoding != "base64") {
        return std::unexpected(unreadable(subject));
    }
    // GitHub breaks the text into lines.
    auto bytes = encoding::base64::decode_lines(item.content ? std::string_view(*item.content)
                                                             : std::string_view());
    if (!bytes) {
        return std::unexpected(unreadable(subject));
    }
    if (bytes->size() > max_file) {
        return file_read::TooLarge{std::move(file)};
    }
    if (bytes->find('\0') != std::string::npos || !encoding::text::is_utf8(*bytes)) {
        return file_read::Binary{std::move(file)};
    }
    return file_read::Text{std::move(file), std::move(*bytes)};
}

std::expected<FileRead, Problem> file_parse(const SourceReply& reply) {
    if (reply.status == 200 && !reply.body) {
        return file_read::TooLarge{};
    }
    auto value = body(reply, subject);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // A file's content is nearly all of its reply, up to megabytes: the
    // reader takes it out of the document instead of copying it.
    auto answer = Reads<Answer>::from(std::move(*value));
    if (!answer) {
        return std::unexpected(unreadable(subject));
    }
    auto* item = std::get_if<Raw>(&*answer);
    if (item == nullptr) {
        return file_read::Directory{};
    }
    const auto kind = kind_of(*item);
    if (!kind) {
        return std::unexpected(unreadable(subject));
    }
    switch (*kind) {
        case EntryKind::Directory:
            return file_read::Directory{};
        case EntryKind::Symlink:
            if (!item->target) {
                return std::unexpected(unreadable(subject));
            }
            return file_read::Symlink{std::move(item->name), std::move(item->path),
                                      std::move(*item->target)};
        case EntryKind::Submodule:
            return file_read::Submodule{std::move(item->name), std::move(item->path),
                                        std::move(item->sha), std::move(item->submodule_git_url)};
        case EntryKind::File:
            break;
    }
    return file_content(std::move(*item));
}

}  // namespace contents
}  // namespace provider_github::live
