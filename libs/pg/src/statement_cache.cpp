/*
 * Keeps one connection's prepared names in a list ordered by use, with a hash index into it. A
 * caller builds a key and asks find; on a miss it takes next_name, prepares the statement and
 * calls add. Names that leave the list while the server still holds them gather in closing_ until
 * take_closing hands them out.
 */
#include "statement_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <iterator>
#include <utility>

namespace pg::detail {

namespace {

// The statement's first keyword, past blanks and line comments.
std::string_view first_word(std::string_view sql) {
    for (;;) {
        while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())) != 0) {
            sql.remove_prefix(1);
        }
        if (!sql.starts_with("--")) {
            break;
        }
        const auto end = sql.find('\n');
        // The newline is left for the blank loop to skip; a comment without one ends the text. "--
        // a\nselect 1" gives "select".
        sql.remove_prefix(end == std::string_view::npos ? sql.size() : end);
    }
    std::size_t n = 0;
    while (n < sql.size() && std::isalpha(static_cast<unsigned char>(sql[n])) != 0) {
        ++n;
    }
    // A text that does not start with a letter gives its first character, so that "(" can be
    // matched; an empty one gives an empty word.
    return sql.substr(0, n == 0 ? std::min<std::size_t>(1, sql.size()) : n);
}

// Only `a` is upper-cased, so `b` must be in capitals already.
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == y;
           });
}

std::atomic<PlanClock> plan_clock{nullptr};

StatementCache::Clock::time_point plan_now() {
    const PlanClock now = plan_clock.load(std::memory_order_relaxed);
    return now != nullptr ? now() : StatementCache::Clock::now();
}

}  // namespace

void set_plan_clock(PlanClock now) {
    plan_clock.store(now, std::memory_order_relaxed);
}

bool kept_prepared(std::string_view sql, int params) {
    if (params > 0) {
        return true;
    }
    // The statements the server plans (a parenthesised query too).
    static constexpr std::string_view kPlanned[] = {"SELECT", "WITH",   "VALUES", "TABLE", "INSERT",
                                                    "UPDATE", "DELETE", "MERGE",  "("};
    const std::string_view word = first_word(sql);
    return std::none_of(std::begin(kPlanned), std::end(kPlanned),
                        [&](std::string_view planned) { return same_word(word, planned); });
}

// The view is into key_buffer_, so the next call overwrites it.
std::string_view StatementCache::key(std::string_view sql, int count, const Oid* types) {
    // Statement text never holds a NUL byte, so text and types cannot run
    // into each other.
    key_buffer_.assign(sql);
    key_buffer_.push_back('\0');
    if (count > 0 && types != nullptr) {
        key_buffer_.append(reinterpret_cast<const char*>(types),
                           static_cast<std::size_t>(count) * sizeof(Oid));
    }
    return key_buffer_;
}

const std::string* StatementCache::find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) {
        return nullptr;
    }
    // An aged entry stays listed; add for the same key replaces it and queues its old name.
    if (plan_now() - it->second->prepared_at >= replan_after_) {
        return nullptr;
    }
    // splice relinks the node without moving the entry, so the iterators and views in index_ stay
    // valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->name;
}

const std::string& StatementCache::next_name() {
    name_ = fmt::format("pelko_{}", ++counter_);
    return name_;
}

void StatementCache::add(std::string_view key, const std::string& name) {
    if (auto it = index_.find(key); it != index_.end()) {
        // Prepared again under a new name (the old one was let go meanwhile).
        auto entry = it->second;
        // The index goes first, since its key is a view of the string the entry owns.
        index_.erase(it);
        closing_.push_back(std::move(entry->name));
        entries_.erase(entry);
    }
    entries_.push_front(Entry{std::string(key), name, plan_now()});
    // The index must view the entry's own key: the caller's may lie in key_buffer_, which is
    // reused.
    index_.emplace(entries_.front().key, entries_.begin());
    // The 257th statement pushes out the one at the back, the least recently used.
    while (entries_.size() > kLimit) {
        auto& last = entries_.back();
        index_.erase(last.key);
        closing_.push_back(std::move(last.name));
        entries_.pop_back();
    }
}

void StatementCache::drop(std::string_view key, bool exists) {
    auto it = index_.find(key);
    if (it == index_.end()) {
        return;
    }
    auto entry = it->second;
    index_.erase(it);
    if (exists) {
        closing_.push_back(std::move(entry->name));
    }
    entries_.erase(entry);
}

void StatementCache::drop_name(const std::string& name, bool exists) {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->name == name) {
            index_.erase(entry->key);
            if (exists) {
                closing_.push_back(std::move(entry->name));
            }
            entries_.erase(entry);
            // The erased iterator cannot be advanced, so the search must end here.
            return;
        }
    }
}

// counter_ runs on, so names given later still differ from the earlier ones.
void StatementCache::clear() {
    index_.clear();
    entries_.clear();
    closing_.clear();
}

// With 7 names pending this gives none unless `all` is set; with 8 it gives all of them and leaves
// closing_ empty.
std::vector<std::string> StatementCache::take_closing(bool all) {
    if (closing_.empty() || (!all && closing_.size() < kCloseBatch)) {
        return {};
    }
    return std::exchange(closing_, {});
}

}  // namespace pg::detail
