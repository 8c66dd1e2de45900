/*
 * Makes and checks signed device marks: a version, an id, a time and a tag, sent as base64url
 * text. make writes today's layout; check finds the layout from the bytes, recomputes the tag for
 * the account it is given, and reads the time and id only once the tag matches. valid runs check
 * against the account tag kept in the shared Current, which a mutex guards and which goes to the
 * database only when its copy is stale.
 */
#include "fleet/access/device_marks.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <vector>

#include "encoding/base64url.hpp"

namespace hub::fleet::access::device_marks {

namespace {

// How a mark is laid out: today's is signed for the account without
// carrying it; the ones made before carried its tag in the clear.
struct Layout {
    std::uint8_t version;
    std::size_t bytes;
    bool carries_account;
    std::string_view label;
};
constexpr Layout today{2, mark_bytes, false, "pelko-hub device mark v2"};
constexpr Layout readable{1, readable_mark_bytes, true, "pelko-hub device mark v1"};
// Offsets into a decoded mark. With the 16-byte id that mark_bytes counts, the time starts at 17
// and ends at 25. There the readable layout has the account and today's already has its tag, so
// account_at may be used only where carries_account is set.
constexpr std::size_t id_at = 1;
constexpr std::size_t time_at = id_at + sizeof(sign_ins::Mark);
constexpr std::size_t account_at = time_at + 8;
constexpr std::size_t tag_bytes = 32;

constexpr std::string_view account_label = "pelko-hub device mark account v1";
constexpr std::string_view cookie_attributes = "Path=/; Secure; HttpOnly; SameSite=Strict";

// Highest byte first: 258 becomes six zero bytes, then 1, then 2. check reads the time back in the
// same order.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// The length goes first so that neighbouring texts cannot run together: "ab" then "c" signs
// differently from "a" then "bc".
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    put_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// The order of the fields and the label are part of the result: changing either gives another tag,
// and the marks already handed out stop matching.
Account account_of(const Vault& vault, const store::Account& account) {
    std::vector<std::uint8_t> data;
    put_text(data, account.id.to_string());
    put_text(data, account.username);
    put_text(data, account.password_hash);
    const auto tag = vault.tag(account_label, data);
    Account out{};
    // Only the first 16 of the tag's 32 bytes are kept, the size of Account.
    std::copy_n(tag.begin(), out.size(), out.begin());
    return out;
}

namespace {

const Layout* layout_of(const std::vector<std::uint8_t>& bytes) {
    for (const Layout* layout : {&today, &readable}) {
        // The length is compared first, so empty input never reaches bytes[0]. The two lengths are
        // 57 and 73 bytes.
        if (bytes.size() == layout->bytes && bytes[0] == layout->version) {
            return layout;
        }
    }
    return nullptr;
}

// What the tag signs: the mark's bytes before it, and the account where the
// mark does not carry it.
std::array<std::uint8_t, tag_bytes> tag_of(const Vault& vault, const Layout& layout,
                                           std::span<const std::uint8_t> part,
                                           const Account& account) {
    // Here the account passed in plays no part in the tag, so a match does not yet show whose mark
    // it is; check compares the account separately.
    if (layout.carries_account) {
        return vault.tag(layout.label, part);
    }
    // The account needs no length before it: both pieces have a fixed size in this layout.
    std::vector<std::uint8_t> data(part.begin(), part.end());
    data.insert(data.end(), account.begin(), account.end());
    return vault.tag(layout.label, data);
}

}  // namespace

std::optional<std::string> make(const Vault& vault, const Account& account, Instant now) {
    sign_ins::Mark id{};
    if (!credentials::vault::random_bytes(id)) {
        return std::nullopt;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(mark_bytes);
    bytes.push_back(today.version);
    bytes.insert(bytes.end(), id.begin(), id.end());
    put_u64(bytes, static_cast<std::uint64_t>(seconds));
    // Taken before the tag is appended, so it covers the first 25 bytes, the same span check cuts
    // off.
    const auto tag = tag_of(vault, today, bytes, account);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    return encoding::base64url::encode(bytes);
}

std::optional<sign_ins::Mark> check(const Vault& vault, std::string_view text,
                                    const Account& account, Instant now) {
    auto bytes = encoding::base64url::decode(text);
    const Layout* layout = bytes ? layout_of(*bytes) : nullptr;
    if (layout == nullptr) {
        return std::nullopt;
    }
    // 57 - 32 = 25 for today's layout, 73 - 32 = 41 for the readable one.
    const std::size_t tag_at = layout->bytes - tag_bytes;
    const auto tag =
        tag_of(vault, *layout, std::span<const std::uint8_t>(bytes->data(), tag_at), account);
    // The comparison takes the same time wherever the bytes differ, so its duration does not tell
    // how much of a tag was right.
    if (CRYPTO_memcmp(tag.data(), bytes->data() + tag_at, tag.size()) != 0) {
        return std::nullopt;
    }
    // One that carries the account is for the account it carries: another
    // account's, or another password's, counts for nothing.
    if (layout->carries_account &&
        CRYPTO_memcmp(account.data(), bytes->data() + account_at, account.size()) != 0) {
        return std::nullopt;
    }
    sign_ins::Mark id{};
    std::copy_n(bytes->begin() + id_at, id.size(), id.begin());
    std::uint64_t seconds = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        seconds = (seconds << 8) | (*bytes)[time_at + i];
    }
    const auto made = Instant(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    // Exactly 60 seconds ahead still counts; an age of exactly 31536000 seconds no longer does.
    if (made > now + ahead_allowed || now - made >= lifetime) {
        return std::nullopt;
    }
    return id;
}

browser::SetCookie cookie(std::string_view mark) {
    return {fmt::format("{}={}; Max-Age={}; {}", cookie_name, mark, lifetime.count(),
                        cookie_attributes),
            true};
}

boost::asio::awaitable<std::optional<Account>> Current::read(pg::Pool pool, const Vault& vault) {
    // Taken before the read begins, so the copy's age includes the time the database took. The
    // steady clock keeps wall clock changes out of it.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        // While one reads, the others take what was read before.
        if ((read_at_ && now - *read_at_ < account_read_for) || reading_) {
            co_return account_;
        }
        // The flag stands in for the lock, which is released before the wait on the database.
        reading_ = true;
    }
    {
        // The read is over however it ends: a request given up while it
        // reads is told so by a throw at its next wait, and a read left
        // open would keep every later sign-in on what was read before.
        struct Reading {
            Current& current;
            std::chrono::steady_clock::time_point at;
            std::optional<Account> found;
            bool answered = false;
            ~Reading() {
                std::lock_guard lock(current.mutex_);
                current.reading_ = false;
                // A read that failed leaves the copy and its time as they were, so the next caller
                // tries again.
                if (answered) {
                    current.account_ = found;
                    current.read_at_ = at;
                }
            }
        } reading{*this, now};
        auto rows = co_await store::the_account(pool);
        if (rows) {
            reading.answered = true;
            // An answer without an account still counts as an answer: found stays empty and clears
            // the copy.
            if (*rows) {
                reading.found = account_of(vault, **rows);
            }
        }
    }
    // The block above must have closed by here: Reading's destructor stores the result and takes
    // this same mutex, which cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    co_return account_;
}

// Also restarts the one-second age, so marks checked right after a sign-in need no read.
void Current::verified(const Account& account) {
    std::lock_guard lock(mutex_);
    account_ = account;
    read_at_ = std::chrono::steady_clock::now();
}

boost::asio::awaitable<std::optional<Valid>> valid(Current& current, pg::Pool pool,
                                                   const Vault& vault, std::string text,
                                                   Instant now) {
    // Decoded here only to test the shape before any database read; check decodes the text again
    // for itself.
    auto bytes = encoding::base64url::decode(text);
    if (!bytes || layout_of(*bytes) == nullptr) {
        co_return std::nullopt;
    }
    auto account = co_await current.read(std::move(pool), vault);
    if (!account) {
        co_return std::nullopt;
    }
    const auto id = check(vault, text, *account, now);
    if (!id) {
        co_return std::nullopt;
    }
    co_return Valid{*id, *account};
}

Current& current() {
    static Current the_current;
    return the_current;
}

}  // namespace hub::fleet::access::device_marks
