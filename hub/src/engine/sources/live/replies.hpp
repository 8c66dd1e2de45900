#pragma once

// The cache of live replies: bounded in entries, total bytes and bytes per
// body, least recently used out first. A kept reply serves as current for
// its rule's lifetime and as a stale stand-in for an hour after it was read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "fleet/credentials/secret.hpp"
#include "ids.hpp"
#include "source_exchange/exchange.hpp"

namespace hub::engine::sources::live::replies {

using SharedBody = std::shared_ptr<const fleet::credentials::secret::Secret>;

inline constexpr std::size_t max_entries = 2000;
inline constexpr std::size_t max_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t max_one = 512 * 1024;
inline constexpr std::chrono::seconds stale_limit{3600};
inline constexpr std::chrono::seconds fresh_age{5};

struct Key {
    ids::SourceAccountId account;
    std::string path;
    std::vector<source_exchange::QueryPair> query;  // sorted by name, then value

    static Key of(const ids::SourceAccountId& account, const source_exchange::Request& request);
    friend auto operator<=>(const Key&, const Key&) = default;
};

struct On {
    std::chrono::nanoseconds lifetime{};
    std::chrono::nanoseconds alternate_lifetime{};
    std::function<bool(std::string_view)> alternate;  // picks the alternate lifetime
    std::function<bool(std::string_view)> keep;       // when it says no, nothing is kept
    bool fresh = false;                               // a reply 5 seconds old is no longer current
};

// Off: replies are never cached.
using KeepRule = std::optional<On>;

struct Held {
    SharedBody body;
    clock::Instant at;
    std::uint16_t status = 0;
    std::optional<std::string> link;  // the reply's Link header, which pages follow
};

class Replies {
  public:
    std::optional<Held> fresh(const Key& key, const KeepRule& rule, clock::Instant now);
    std::optional<Held> stale(const Key& key, const KeepRule& rule, clock::Instant now);
    void keep(const Key& key, const KeepRule& rule, Held reply);
    void remove(const Key& key);
    void forget(const ids::SourceAccountId& account, std::string_view prefix);
    void forget_account(const ids::SourceAccountId& account);

    std::size_t size() const { return entries_.size(); }
    std::size_t total_bytes() const { return total_; }

  private:
    struct Entry {
        SharedBody body;
        clock::Instant at;
        std::uint16_t status = 0;
        std::uint64_t stamp = 0;
        clock::Instant expires;
        std::optional<std::string> link;
    };
    void erase(std::map<Key, Entry>::iterator it);

    std::map<Key, Entry> entries_;
    std::size_t total_ = 0;
    std::uint64_t uses_ = 0;
};

}  // namespace hub::engine::sources::live::replies
