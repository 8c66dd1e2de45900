/*
 * Turns the provider's reads into plain view structs and describes to GraphQL how each field is
 * read back from them. Data passes through twice: `directory` and `file` fill a view with its
 * final values, then `output` hands that view to the GraphQL layer, whose resolvers reach it as
 * their parent. Long texts and directory entries are lent from the view instead of copied, so the
 * view has to stay alive and unchanged while the answer is made. The type names in the outputs and
 * the enum words must match what the register functions add.
 */
#include "work/projects/code/views.hpp"

#include <expected>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "work/projects/code/address.hpp"

namespace hub::work::projects::code::views {

namespace {

using Resolved = std::expected<graphql::Output, graphql::Error>;

// The comparison is made in 64 bits before narrowing, since a cast alone could turn a large size
// negative. A size of 3,000,000,000 gives 2,147,483,647; 1,200 stays 1,200.
std::int32_t capped(std::uint64_t size) {
    return size < static_cast<std::uint64_t>(largest_int) ? static_cast<std::int32_t>(size)
                                                          : largest_int;
}

// The last case leaves the switch so that the function returns on every path. With no default
// case, a compiler can still warn when a new kind is not handled.
CodeEntryKind kind_of(contents::EntryKind kind) {
    switch (kind) {
        case contents::EntryKind::File:
            return CodeEntryKind::File;
        case contents::EntryKind::Directory:
            return CodeEntryKind::Directory;
        case contents::EntryKind::Symlink:
            return CodeEntryKind::Symlink;
        case contents::EntryKind::Submodule:
            break;
    }
    return CodeEntryKind::Submodule;
}

// These words must be the same as the enum values listed in `register_entry`, because the `kind`
// field goes out as text.
std::string_view word(CodeEntryKind kind) {
    switch (kind) {
        case CodeEntryKind::File:
            return "FILE";
        case CodeEntryKind::Directory:
            return "DIRECTORY";
        case CodeEntryKind::Symlink:
            return "SYMLINK";
        case CodeEntryKind::Submodule:
            break;
    }
    return "SUBMODULE";
}

// The same pairing holds between these words and the "CodeFileContent" values in
// `register_code_file`.
std::string_view word(CodeFileContent content) {
    switch (content) {
        case CodeFileContent::Text:
            return "TEXT";
        case CodeFileContent::Binary:
            return "BINARY";
        case CodeFileContent::TooLarge:
            break;
    }
    return "TOO_LARGE";
}

// The part of the path after its last "/", or the whole path.
std::string last_part(std::string_view path) {
    // "src/main.cpp" gives "main.cpp" and "README" gives itself; a path ending in "/" gives an
    // empty name.
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A field that hands out what `get` reads of the view it belongs to; a text
// the view holds is lent to the answer, which copies it once.
template <class View, class Get>
graphql::Field shown(std::string name, graphql::TypeRef type, std::string description, Get get) {
    graphql::Field f = graphql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [get](const graphql::ResolveContext& c) -> Resolved {
        // The choice rests on the getter's exact return type. A lambda must spell out `-> const
        // std::string&` to be lent; without it the lambda returns a copy, which takes the other
        // branch. A lent text must belong to the view, never to a local of the getter.
        if constexpr (std::is_same_v<decltype(get(*c.parent_as<View>())), const std::string&>) {
            return graphql::Output::borrow(get(*c.parent_as<View>()));
        } else {
            return graphql::Output(get(*c.parent_as<View>()));
        }
    };
    return f;
}

// Records the C++ view type as the object's origin. `View` must be the same type that the object's
// fields ask for with `parent_as`.
template <class View>
graphql::Type object_of(std::string name, std::string description,
                        std::vector<graphql::Field> fields) {
    graphql::Type type =
        graphql::object_type(std::move(name), std::move(description), std::move(fields));
    type.origin = std::type_index(typeid(View));
    return type;
}

// Adds the enum and the entry object that the `entries` field of "CodeDirectory" names in its
// type.
void register_entry(graphql::SchemaBuilder& builder) {
    graphql::Type kinds = graphql::enum_type(
        "CodeEntryKind", "",
        {{.name = "FILE"}, {.name = "DIRECTORY"}, {.name = "SYMLINK"}, {.name = "SUBMODULE"}});
    kinds.origin = std::type_index(typeid(CodeEntryKind));
    builder.add(std::move(kinds));

    using E = CodeEntryView;
    builder.add(object_of<E>(
        "CodeEntry", "",
        {shown<E>("name", "String!", "One path segment. Text from GitHub.",
                  [](const E& e) -> const std::string& { return e.name; }),
         shown<E>("path", "String!",
                  "From the repository root, no leading slash. Text from GitHub.",
                  [](const E& e) -> const std::string& { return e.path; }),
         shown<E>("kind", "CodeEntryKind!", "",
                  [](const E& e) { return std::string(word(e.kind)); }),
         shown<E>("size", "Int!", "Bytes; 0 for anything but a FILE.",
                  [](const E& e) { return static_cast<int>(e.size); }),
         shown<E>("sha", "String!", "", [](const E& e) -> const std::string& { return e.sha; })}));
}

}  // namespace

// The size is carried over whatever the kind, so the zero for anything but a file must already be
// in the provider's entry.
CodeEntryView entry(contents::Entry e) {
    CodeEntryView v;
    v.name = std::move(e.name);
    v.path = std::move(e.path);
    v.sha = std::move(e.sha);
    v.kind = kind_of(e.kind);
    v.size = capped(e.size);
    return v;
}

// Entries keep the order of the listing, as nothing is sorted here. `place` is copied into strings
// of the view's own, so the view may outlive the locals that `place` points to.
CodeDirectoryView directory(contents::Directory listing, const Place& place,
                            forge::ForgeRead read) {
    CodeDirectoryView v;
    v.repository = place.repository.to_string();
    v.ref = std::string(place.ref);
    v.path = std::string(place.path);
    v.entries.reserve(listing.entries.size());
    for (auto& e : listing.entries) {
        v.entries.push_back(entry(std::move(e)));
    }
    v.partial = listing.partial;
    v.read = std::move(read);
    return v;
}

CodeFileView file(FileParts parts, const Place& place, std::string_view repository_address,
                  clock::Instant read_at) {
    CodeFileView v;
    // GitHub's record wins over the path asked, since the two differ when the path is a link to
    // another file. Without a record, "docs/big.bin" gives that path and the name "big.bin", while
    // `sha` stays empty and `size` stays 0.
    if (parts.file) {
        v.name = std::move(parts.file->name);
        v.path = std::move(parts.file->path);
        v.sha = std::move(parts.file->sha);
        v.size = capped(parts.file->size);
    } else {
        v.path = std::string(place.path);
        v.name = last_part(place.path);
    }
    v.repository = place.repository.to_string();
    v.ref = std::string(place.ref);
    v.content = parts.content;
    v.text = std::move(parts.text);
    // Must come after `v.ref` and `v.path` are set, as it reads both. Using the view's path makes
    // the address point to the file that was read: ref "main" and path "a b.txt" end in
    // "/blob/main/a%20b.txt".
    v.url = address::file(repository_address, v.ref, v.path);
    v.read_at = read_at;
    return v;
}

// The entry types and the read stamp's type are registered along with the directory, whose fields
// refer to them. The "!" in the result makes the field non-null.
graphql::TypeRef register_code_directory(graphql::SchemaBuilder& builder) {
    register_entry(builder);
    const graphql::TypeRef read = forge::register_forge_read(builder);

    using D = CodeDirectoryView;
    graphql::Field entries =
        graphql::field("entries", "[CodeEntry!]!", "Directories first, then by name.");
    entries.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        const auto& view = *c.parent_as<D>();
        std::vector<graphql::Output> out;
        out.reserve(view.entries.size());
        // The entries stay in the view while the answer is made.
        for (const auto& e : view.entries) {
            // Each output holds a pointer into the view's vector, so the vector must not grow or
            // move its elements afterwards. An empty directory gives an empty list, not null, as
            // the field's type demands.
            out.push_back(graphql::Output::object(&e, "CodeEntry"));
        }
        return graphql::Output::list(std::move(out));
    };
    graphql::Field stamp = graphql::field("read", read);
    // The stamp is a nested object, so it goes through the forge layer's own output function
    // instead of `shown`.
    stamp.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return forge::output(c.parent_as<D>()->read);
    };
    builder.add(object_of<D>(
        "CodeDirectory", "",
        {shown<D>("repository", "ID!", "",
                  [](const D& d) -> const std::string& { return d.repository; }),
         shown<D>("ref", "String!", "The branch name or commit asked for.",
                  [](const D& d) -> const std::string& { return d.ref; }),
         shown<D>("path", "String!", "Empty for the root.",
                  [](const D& d) -> const std::string& { return d.path; }),
         std::move(entries),
         shown<D>("partial", "Boolean!",
                  "True: GitHub lists at most 1,000 entries of one directory and this one may have "
                  "more.",
                  [](const D& d) { return d.partial; }),
         std::move(stamp)}));
    return graphql::TypeRef("CodeDirectory!");
}

graphql::TypeRef register_code_file(graphql::SchemaBuilder& builder) {
    graphql::Type kinds = graphql::enum_type(
        "CodeFileContent", "",
        {{.name = "TEXT", .description = "text holds the file."},
         {.name = "BINARY",
          .description = "Not valid UTF-8, or it holds a NUL byte. No content is returned."},
         {.name = "TOO_LARGE",
          .description = "Larger than 1,000,000 bytes. No content is returned."}});
    kinds.origin = std::type_index(typeid(CodeFileContent));
    builder.add(std::move(kinds));

    using F = CodeFileView;
    // Built by hand because `shown` has no branch for an optional text, which has to become either
    // null or a loan.
    graphql::Field text = graphql::field(
        "text", "String", "Only for TEXT. Plain text: never render it as HTML and never run it.");
    text.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        const auto& t = c.parent_as<F>()->text;
        // Only an absent text becomes null. An empty text that is present goes out as "", so an
        // empty file can be told from a binary or too large one.
        if (!t) {
            return graphql::Output(nullptr);
        }
        // Up to a megabyte: lent, so that the answer copies it only once.
        return graphql::Output::borrow(*t);
    };
    builder.add(object_of<F>(
        "CodeFile",
        "Bytes from a repository: untrusted. The hub does not look for secrets in it and makes no "
        "promise that it holds none.",
        {shown<F>("repository", "ID!", "",
                  [](const F& f) -> const std::string& { return f.repository; }),
         shown<F>("ref", "String!", "", [](const F& f) -> const std::string& { return f.ref; }),
         shown<F>("path", "String!",
                  "The path GitHub read. When the path asked is a link to a file in the same "
                  "repository, the path of that file.",
                  [](const F& f) -> const std::string& { return f.path; }),
         shown<F>("name", "String!", "", [](const F& f) -> const std::string& { return f.name; }),
         shown<F>("sha", "String!", "", [](const F& f) -> const std::string& { return f.sha; }),
         shown<F>("size", "Int!", "Bytes.", [](const F& f) { return static_cast<int>(f.size); }),
         shown<F>("content", "CodeFileContent!", "",
                  [](const F& f) { return std::string(word(f.content)); }),
         std::move(text),
         shown<F>("url", "String!", "The file on GitHub.",
                  [](const F& f) -> const std::string& { return f.url; }),
         shown<F>("readAt", "DateTime!", "",
                  [](const F& f) { return scalars::date_time_text(f.read_at); })}));
    return graphql::TypeRef("CodeFile!");
}

// The view is moved into the output and not pointed to, so it lives on after the calling resolver
// has returned; the lent texts and entry pointers depend on that.
graphql::Output output(CodeDirectoryView view) {
    return graphql::Output::object(std::move(view), "CodeDirectory");
}

// The same hand-over for a file, under the name registered by `register_code_file`.
graphql::Output output(CodeFileView view) {
    return graphql::Output::object(std::move(view), "CodeFile");
}

}  // namespace hub::work::projects::code::views
