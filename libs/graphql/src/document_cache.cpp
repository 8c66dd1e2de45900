/*
 * Keeps parsed documents and parse failures by query text, so a repeated text need not be parsed
 * again. Each thread sticks to one shard with its own lock, recency list and index, so a text may
 * be held once per shard. A hit moves to the front of its list; a new entry joins there, and the
 * back is dropped until the shard is within its limits.
 */
#include "detail/document_cache.hpp"

#include <algorithm>

namespace graphql::detail {

namespace {

// Threads take shards in turn, the first time they use any cache.
std::atomic<unsigned> next_slot{0};
// Relaxed order is enough: threads need only distinct numbers, not a view of each other's writes.
thread_local const unsigned slot = next_slot.fetch_add(1, std::memory_order_relaxed);

std::size_t bytes_of(const Errors& errors) {
    std::size_t n = errors.capacity() * sizeof(Error);
    for (const Error& e : errors) {
        n += e.message.capacity() + e.locations.capacity() * sizeof(Location) +
             e.path.capacity() * sizeof(PathSegment);
    }
    return n;
}

// What an entry costs besides its own parts: its place in the list and in
// the index.
constexpr std::size_t entry_overhead = 128;

}  // namespace

std::shared_ptr<const CachedDocument> CachedDocument::parsed(ast::Document document,
                                                             Errors errors) {
    auto entry = std::make_shared<CachedDocument>();
    // Measured before the moves below empty both arguments.
    entry->bytes = sizeof(CachedDocument) + entry_overhead + document.bytes() + bytes_of(errors);
    entry->document.emplace(std::move(document));
    entry->validation = std::move(errors);
    return entry;
}

std::shared_ptr<const CachedDocument> CachedDocument::unparsable(std::string_view text,
                                                                 Error error) {
    auto entry = std::make_shared<CachedDocument>();
    entry->failed_text = std::string(text);
    entry->parse_error = std::move(error);
    entry->bytes = sizeof(CachedDocument) + entry_overhead + entry->failed_text.capacity() +
                   entry->parse_error.message.capacity() +
                   entry->parse_error.locations.capacity() * sizeof(Location);
    return entry;
}

DocumentCache::DocumentCache(const DocumentCacheOptions& options) {
    if (options.entries == 0 || options.bytes == 0)
        return;
    shards_ = std::clamp<std::size_t>(options.entries / min_entries_per_shard, 1, max_shards);
    // Division rounds down: 100 entries over 3 shards would give 33 each.
    entries_per_shard_ = std::max<std::size_t>(options.entries / shards_, 1);
    bytes_per_shard_ = options.bytes / shards_;
    max_text_ = options.max_text;
}

DocumentCache::Shard& DocumentCache::mine() {
    return shard_[slot % shards_];
}

std::shared_ptr<const CachedDocument> DocumentCache::find(std::string_view text) {
    Shard& s = mine();
    std::lock_guard lock(s.mu);
    auto it = s.by_text.find(text);
    if (it == s.by_text.end())
        return nullptr;
    // Splicing relinks the node without copying it, so the iterators held in the index stay valid.
    if (it->second != s.lru.begin())
        s.lru.splice(s.lru.begin(), s.lru, it->second);
    return *it->second;
}

void DocumentCache::keep(std::shared_ptr<const CachedDocument> entry) {
    if (entry->bytes > bytes_per_shard_)
        return;
    Shard& s = mine();
    // What goes is dropped outside the lock.
    Lru dropped;
    {
        std::lock_guard lock(s.mu);
        // Another thread of this shard may have kept the same text since this one's lookup; the
        // first entry stays.
        if (s.by_text.contains(entry->text()))
            return;
        s.bytes += entry->bytes;
        s.lru.push_front(std::move(entry));
        // The move above emptied `entry`, so its text is read from the list.
        s.by_text.emplace(s.lru.front()->text(), s.lru.begin());
        // Ends before the new entry at the front is reached: alone, it fits both limits.
        while (s.lru.size() > entries_per_shard_ || s.bytes > bytes_per_shard_) {
            auto last = std::prev(s.lru.end());
            s.by_text.erase((*last)->text());
            s.bytes -= (*last)->bytes;
            dropped.splice(dropped.begin(), s.lru, last);
        }
    }
}

// Shards are locked one after another, so under load the totals are no single moment's snapshot.
DocumentCache::Held DocumentCache::held() const {
    Held total;
    for (std::size_t i = 0; i < shards_; ++i) {
        std::lock_guard lock(shard_[i].mu);
        total.entries += shard_[i].lru.size();
        total.bytes += shard_[i].bytes;
    }
    return total;
}

}  // namespace graphql::detail
