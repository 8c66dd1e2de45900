#pragma once

// The documents a schema has parsed and validated, by query text (see
// `DocumentCacheOptions`). An entry never changes once it is kept, so
// requests on any thread read it at once; each thread keeps its entries in
// a shard of its own, whose lock no other thread takes but rarely.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace graphql::detail {

// What parsing and validation made of one text: the text's parse error, or
// its document and its errors against the schema (none: valid).
struct CachedDocument {
    std::string failed_text;  // the key when parsing failed
    std::optional<ast::Document> document;
    Error parse_error;
    Errors validation;
    std::size_t bytes = 0;

    std::string_view text() const { return document ? document->source() : failed_text; }

    CachedDocument() = default;
    CachedDocument(const CachedDocument&) = delete;
    CachedDocument& operator=(const CachedDocument&) = delete;
    // A document's own memory is zeroed as it goes; the text of one that
    // failed to parse is zeroed here.
    ~CachedDocument() { explicit_bzero(failed_text.data(), failed_text.capacity()); }

    static std::shared_ptr<const CachedDocument> parsed(ast::Document document, Errors errors);
    static std::shared_ptr<const CachedDocument> unparsable(std::string_view text, Error error);
};

class DocumentCache {
  public:
    explicit DocumentCache(const DocumentCacheOptions& options = {});
    DocumentCache(const DocumentCache&) = delete;
    DocumentCache& operator=(const DocumentCache&) = delete;

    // Whether a text like this is kept at all: not too long, and without a
    // string literal, which may be a secret written inline (a sign-in's
    // password) that must not outlive its request.
    bool keeps(std::string_view text) const {
        return shards_ > 0 && text.size() <= max_text_ && text.find('"') == std::string_view::npos;
    }
    std::shared_ptr<const CachedDocument> find(std::string_view text);
    // Keeps `entry` (unless its text is kept already), making room for it by
    // dropping the least used entries of the calling thread's shard.
    void keep(std::shared_ptr<const CachedDocument> entry);

    struct Held {
        std::size_t entries = 0;
        std::size_t bytes = 0;
    };
    Held held() const;

  private:
    static constexpr std::size_t max_shards = 16;
    // Fewer shards for small bounds, so that each shard has room for a few.
    static constexpr std::size_t min_entries_per_shard = 16;

    using Lru = std::list<std::shared_ptr<const CachedDocument>>;
    struct Shard {
        mutable std::mutex mu;
        Lru lru;  // most recently used first
        std::unordered_map<std::string_view, Lru::iterator> by_text;
        std::size_t bytes = 0;
    };
    Shard& mine();

    std::size_t shards_ = 0;
    std::size_t entries_per_shard_ = 0;
    std::size_t bytes_per_shard_ = 0;
    std::size_t max_text_ = 0;
    std::array<Shard, max_shards> shard_;
};

}  // namespace graphql::detail
