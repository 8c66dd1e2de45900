#pragma once

// Device marks: what a sign-in that succeeds gives the browser (a cookie of
// its own, kept through sign-out) and the desktop application (a value it
// keeps beside its token), so that their later sign-ins wait in a line of
// their own ahead of strangers' guesses, from whatever address they come.
// A mark is signed, with a key drawn from the hub's own, for the account as
// it was signed in to (its id, name and password hash, so that replacing
// either ends every mark), which it does not carry: two marks of one
// account tell nothing of each other. It carries its id and the time it
// was made.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/access/browser.hpp"
#include "fleet/access/sign_ins.hpp"
#include "fleet/access/store.hpp"
#include "fleet/credentials/vault.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access::device_marks {

using Instant = std::chrono::system_clock::time_point;
using Vault = credentials::vault::Vault;
// What a mark knows of the account: a tag of its id, name and hash.
using Account = std::array<std::uint8_t, 16>;

inline constexpr std::string_view cookie_name = browser::mark_cookie_name;
// How long a mark counts from when it was made: a year, which a browser
// keeps a cookie for (none keeps one longer than 400 days).
inline constexpr std::chrono::seconds lifetime{31536000};
// A mark made later than now by up to this much still counts: another
// lane's clock read a moment later.
inline constexpr std::chrono::seconds ahead_allowed{60};
// How long the account read from the database stands for the current one:
// a change from the command line (another process) ends the marks made
// before it within this, and strangers' marks cost at most one read in it.
inline constexpr std::chrono::seconds account_read_for{1};
// The text's length: the version, the id, the time, the tag.
inline constexpr std::size_t mark_bytes = 1 + 16 + 8 + 32;
// Marks made before carried the account's tag too, between the time and
// the tag; they count as they did, and each sign-in that carries one gives
// a mark of today's in its place.
inline constexpr std::size_t readable_mark_bytes = 1 + 16 + 8 + 16 + 32;

Account account_of(const Vault& vault, const store::Account& account);

// A new mark for `account`: unpadded base64url. None when the random
// source failed.
std::optional<std::string> make(const Vault& vault, const Account& account, Instant now);

// The mark's id when `text` is a mark this hub's key signed within its
// lifetime for `account`.
std::optional<sign_ins::Mark> check(const Vault& vault, std::string_view text,
                                    const Account& account, Instant now);

// A good mark: its id, and the account it was signed for.
struct Valid {
    sign_ins::Mark id{};
    Account account{};
};

// The Set-Cookie value that gives a browser its mark.
browser::SetCookie cookie(std::string_view mark);

// The current account's tag, as read from the database at most once in
// account_read_for (none when there is no account or no answer), and as a
// sign-in that succeeded verified it.
class Current {
  public:
    boost::asio::awaitable<std::optional<Account>> read(pg::Pool pool, const Vault& vault);
    void verified(const Account& account);

  private:
    std::mutex mutex_;
    std::optional<Account> account_;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
    bool reading_ = false;
};

// `text` when it is a good mark for the current account; none for anything
// else, without a database read when it has no mark's shape (the account
// is read at most once in account_read_for whatever comes).
boost::asio::awaitable<std::optional<Valid>> valid(Current& current, pg::Pool pool,
                                                   const Vault& vault, std::string text,
                                                   Instant now);

// The hub's one.
Current& current();

}  // namespace hub::fleet::access::device_marks
