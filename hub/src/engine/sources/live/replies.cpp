/*
 * Keeps replies by account, path and query, bounded by entry count and total body bytes. An
 * entry's expiry is set when it is kept; fresh and stale look up the same entries under different
 * age limits and stamp them from a rising counter, which decides eviction. The running total must
 * match the kept bodies, so removals go through erase. Nothing here locks, so callers must run one
 * step at a time.
 */
#include "engine/sources/live/replies.hpp"

#include <algorithm>

namespace hub::engine::sources::live::replies {

Key Key::of(const ids::SourceAccountId& account, const source_exchange::Request& request) {
    Key k{account, request.path, request.query};
    // Sorted so that the same parameters in another order give the same key.
    std::stable_sort(k.query.begin(), k.query.end());
    return k;
}

void Replies::erase(std::map<Key, Entry>::iterator it) {
    total_ -= it->second.body ? it->second.body->size() : 0;
    entries_.erase(it);
}

std::optional<Held> Replies::fresh(const Key& key, const KeepRule& rule, clock::Instant now) {
    if (!rule) {
        return std::nullopt;
    }
    ++uses_;
    auto it = entries_.find(key);
    // A miss leaves the entry in place, so stale can still use it. The rule's fresh flag adds an
    // age limit on top of the expiry set at keep.
    if (it == entries_.end() || now >= it->second.expires ||
        (rule->fresh && now - it->second.at >= fresh_age)) {
        return std::nullopt;
    }
    it->second.stamp = uses_;
    return Held{it->second.body, it->second.at, it->second.status, it->second.link};
}

std::optional<Held> Replies::stale(const Key& key, const KeepRule& rule, clock::Instant now) {
    if (!rule) {
        return std::nullopt;
    }
    ++uses_;
    auto it = entries_.find(key);
    // The expiry is ignored here; an age of exactly the limit still passes.
    if (it == entries_.end() || now - it->second.at > stale_limit) {
        return std::nullopt;
    }
    it->second.stamp = uses_;
    return Held{it->second.body, it->second.at, it->second.status, it->second.link};
}

void Replies::remove(const Key& key) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        erase(it);
    }
}

void Replies::keep(const Key& key, const KeepRule& rule, Held reply) {
    // The old entry goes even when the new reply is then turned down, and emplace would not
    // replace an existing key.
    remove(key);
    if (!rule || !reply.body) {
        return;
    }
    const std::string_view body = reply.body->text();
    if (rule->keep && !rule->keep(body)) {
        return;
    }
    const auto lifetime =
        rule->alternate && rule->alternate(body) ? rule->alternate_lifetime : rule->lifetime;
    if (body.size() > max_one) {
        return;
    }
    total_ += body.size();
    ++uses_;
    const auto expires = reply.at + std::chrono::duration_cast<clock::Instant::duration>(lifetime);
    entries_.emplace(key, Entry{std::move(reply.body), reply.at, reply.status, uses_, expires,
                                std::move(reply.link)});
    // Evicts the least recently used first: of stamps 3, 7 and 9, the 3 goes. The new entry has
    // the highest stamp, so it goes last.
    while (entries_.size() > max_entries || (total_ > max_bytes && !entries_.empty())) {
        auto oldest = std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.stamp < b.second.stamp; });
        erase(oldest);
    }
}

void Replies::forget(const ids::SourceAccountId& account, std::string_view prefix) {
    // A prefix of "/" becomes empty and so matches every path.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.remove_suffix(1);
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto& path = it->first.path;
        // The prefix "/items" covers "/items" and "/items/5" but not "/items2", as the next
        // character must be a slash.
        const bool under =
            prefix.empty() || path == prefix ||
            (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
        if (it->first.account == account && under) {
            // Taken first, because erasing invalidates the current iterator.
            auto next = std::next(it);
            erase(it);
            it = next;
        } else {
            ++it;
        }
    }
}

void Replies::forget_account(const ids::SourceAccountId& account) {
    forget(account, "");
}

}  // namespace hub::engine::sources::live::replies
