#include "fleet/access/device_marks.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <vector>

#include "encoding/base64url.hpp"

namespace hub::fleet::access::device_marks {

namespace {

constexpr std::uint8_t version = 1;
constexpr std::string_view account_label = "pelko-hub device mark account v1";
constexpr std::string_view mark_label = "pelko-hub device mark v1";
constexpr std::string_view cookie_attributes = "Path=/; Secure; HttpOnly; SameSite=Strict";

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    put_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Account account_of(const Vault& vault, const store::Account& account) {
    std::vector<std::uint8_t> data;
    put_text(data, account.id.to_string());
    put_text(data, account.username);
    put_text(data, account.password_hash);
    const auto tag = vault.tag(account_label, data);
    Account out{};
    std::copy_n(tag.begin(), out.size(), out.begin());
    return out;
}

namespace {

std::vector<std::uint8_t> signed_part(const sign_ins::Mark& id, std::int64_t seconds,
                                      const Account& account) {
    std::vector<std::uint8_t> out;
    out.reserve(mark_bytes);
    out.push_back(version);
    out.insert(out.end(), id.begin(), id.end());
    put_u64(out, static_cast<std::uint64_t>(seconds));
    out.insert(out.end(), account.begin(), account.end());
    return out;
}

}  // namespace

std::optional<std::string> make(const Vault& vault, const Account& account, Instant now) {
    sign_ins::Mark id{};
    if (!credentials::vault::random_bytes(id)) {
        return std::nullopt;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto bytes = signed_part(id, seconds, account);
    const auto tag = vault.tag(mark_label, bytes);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    return encoding::base64url::encode(bytes);
}

std::optional<sign_ins::Mark> check(const Vault& vault, std::string_view text,
                                    const Account& account, Instant now) {
    auto bytes = encoding::base64url::decode(text);
    if (!bytes || bytes->size() != mark_bytes || (*bytes)[0] != version) {
        return std::nullopt;
    }
    const std::size_t tag_at = mark_bytes - 32;
    const std::span<const std::uint8_t> part(bytes->data(), tag_at);
    const auto tag = vault.tag(mark_label, part);
    if (CRYPTO_memcmp(tag.data(), bytes->data() + tag_at, tag.size()) != 0) {
        return std::nullopt;
    }
    sign_ins::Mark id{};
    std::copy_n(bytes->begin() + 1, id.size(), id.begin());
    std::uint64_t seconds = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        seconds = (seconds << 8) | (*bytes)[1 + id.size() + i];
    }
    const auto made = Instant(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    if (made > now + ahead_allowed || now - made >= lifetime) {
        return std::nullopt;
    }
    if (CRYPTO_memcmp(account.data(), bytes->data() + 1 + id.size() + 8, account.size()) != 0) {
        return std::nullopt;  // for an account replaced since, or another password
    }
    return id;
}

browser::SetCookie cookie(std::string_view mark) {
    return {fmt::format("{}={}; Max-Age={}; {}", cookie_name, mark, lifetime.count(),
                        cookie_attributes),
            true};
}

boost::asio::awaitable<std::optional<Account>> Current::read(pg::Pool pool, const Vault& vault) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        // While one reads, the others take what was read before.
        if ((read_at_ && now - *read_at_ < account_read_for) || reading_) {
            co_return account_;
        }
        reading_ = true;
    }
    std::optional<Account> found;
    bool answered = false;
    {
        auto rows = co_await store::the_account(pool);
        if (rows) {
            answered = true;
            if (*rows) {
                found = account_of(vault, **rows);
            }
        }
    }
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (answered) {
        account_ = found;
        read_at_ = now;
    }
    co_return account_;
}

void Current::verified(const Account& account) {
    std::lock_guard lock(mutex_);
    account_ = account;
    read_at_ = std::chrono::steady_clock::now();
}

boost::asio::awaitable<std::optional<sign_ins::Mark>> valid(Current& current, pg::Pool pool,
                                                            const Vault& vault, std::string text,
                                                            Instant now) {
    // Only a mark this hub's key signed, made within its lifetime, is worth
    // a look at the account: the tag is checked again against it.
    auto bytes = encoding::base64url::decode(text);
    if (!bytes || bytes->size() != mark_bytes || (*bytes)[0] != version) {
        co_return std::nullopt;
    }
    const std::size_t tag_at = mark_bytes - 32;
    const auto tag = vault.tag(mark_label, std::span<const std::uint8_t>(bytes->data(), tag_at));
    if (CRYPTO_memcmp(tag.data(), bytes->data() + tag_at, tag.size()) != 0) {
        co_return std::nullopt;
    }
    auto account = co_await current.read(std::move(pool), vault);
    if (!account) {
        co_return std::nullopt;
    }
    co_return check(vault, text, *account, now);
}

Current& current() {
    static Current the_current;
    return the_current;
}

}  // namespace hub::fleet::access::device_marks
