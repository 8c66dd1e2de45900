// Invites: their text, the derivation of the temporary key and the store of
// open invites.

#include "invites/invites.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "json/value.hpp"

namespace pelko::link::invites {

namespace {

const char invites_file[] = "invites.json";

// The same in every agent: the hub and the device only need to derive the
// same key from the code.
constexpr std::string_view label = "pelko-link invite: the temporary mesh key 1";
static_assert(label.size() == 43);

Refusal bad_invite() {
    return Refusal{"bad_invite", "the text is not an invite"};
}
Error not_open() {
    return Error{Refusal{"invite_not_open",
                         "no open invite has this key: it is used, expired, cancelled or wrong"}};
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string out(
        sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);  // the final zero
    return out;
}

Error damaged() {
    return Error{statedir::Error{
        statedir::ErrorKind::Damaged,
        std::string(statedir::text_of(statedir::ErrorKind::Damaged)) + ": " + invites_file,
        {}}};
}

}  // namespace

Invite::Invite(tunnel::Address hub, std::array<std::uint8_t, 16> code)
    : hub_(std::move(hub)), code_(code) {}

Invite::~Invite() {
    sodium_memzero(code_.data(), code_.size());
}

std::expected<Invite, Refusal> Invite::parse(std::string_view text) {
    text = trim(text);
    if (!text.starts_with(prefix)) {
        return std::unexpected(bad_invite());
    }
    text.remove_prefix(prefix.size());
    auto stop = text.find('.');
    if (stop == std::string_view::npos || stop != 22) {
        return std::unexpected(bad_invite());
    }
    std::string_view code_text = text.substr(0, stop);
    std::array<std::uint8_t, 16> code{};
    std::size_t length = 0;
    if (sodium_base642bin(code.data(), code.size(), code_text.data(), code_text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        length != code.size() || base64url(code) != code_text) {
        return std::unexpected(bad_invite());
    }
    std::string_view address = text.substr(stop + 1);
    if (!tunnel::parse_address(address)) {
        return std::unexpected(bad_invite());
    }
    return Invite(tunnel::Address(std::string(address)), code);
}

std::string Invite::reveal() const {
    return std::string(prefix) + base64url(code_) + "." + hub_.reveal();
}

tunnel::PrivateKey Invite::temporary_key() const {
    std::array<std::uint8_t, 32> seed{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    std::string info(label);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(code_.data()), code_.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    bool derived =
        context != nullptr && EVP_KDF_derive(context, seed.data(), seed.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    if (!derived) {
        // A program fault: HKDF over these inputs cannot fail.
        std::fputs("invites: HKDF with SHA-256 gives 32 bytes\n", stderr);
        std::abort();
    }
    auto key = tunnel::private_key_from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::string id_of(const Record& record) {
    return record.key.fingerprint();
}

bool system_random(std::span<std::uint8_t> bytes) {
    return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

std::string local_time_text(Time at) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count();
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string text = stamp;
    if (nanos != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string f = fraction;
        while (f.back() == '0') {
            f.pop_back();
        }
        text += f;
    }
    long offset = local.tm_gmtoff / 60;
    if (offset == 0) {
        return text + "Z";
    }
    char zone[48];
    long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text + zone;
}

Result<std::unique_ptr<Store>> Store::open(const statedir::Dir& dir) {
    std::unique_ptr<Store> store(new Store(dir));
    auto read = dir.read(invites_file);
    if (!read) {
        if (read.error().kind == statedir::ErrorKind::NoSuchFile) {
            return store;
        }
        return std::unexpected(Error{read.error()});
    }
    const json::Array* array = read->if_array();
    if (array == nullptr && !read->is_null()) {
        return std::unexpected(damaged());
    }
    for (const auto& entry : array ? *array : json::Array{}) {
        const json::Object* o = entry.if_object();
        const json::Value* key = o ? o->find("key") : nullptr;
        const json::Value* name = o ? o->find("name") : nullptr;
        const json::Value* expires = o ? o->find("expires") : nullptr;
        if (!key || !key->if_string() || (name && !name->if_string() && !name->is_null()) ||
            !expires || !expires->if_string()) {
            return std::unexpected(damaged());
        }
        auto parsed = DeviceKey::parse(*key->if_string());
        auto at = devices::parse_time(*expires->if_string());
        if (!parsed || !at) {
            return std::unexpected(damaged());
        }
        Record record{*parsed, name && name->if_string() ? *name->if_string() : "", *at};
        store->current_[record.key] = record;
    }
    return store;
}

Result<void> Store::save(Book book) {
    std::vector<Record> records;
    for (const auto& [key, record] : book) {
        records.push_back(record);
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.expires < b.expires; });
    json::Array array;
    for (const auto& r : records) {
        json::Object o;
        o.insert("key", json::Value(r.key.text()));
        o.insert("name", json::Value(r.name));
        o.insert("expires", json::Value(local_time_text(r.expires)));
        array.push_back(json::Value(std::move(o)));
    }
    if (auto written = dir_->write(invites_file, json::Value(std::move(array))); !written) {
        return std::unexpected(Error{written.error()});
    }
    current_ = std::move(book);
    return {};
}

Result<Store::Made> Store::make(const tunnel::Address& hub, std::string_view name, Time now,
                                const Random& random) {
    if (auto refused = devices::valid_name(name)) {
        return std::unexpected(Error{*refused});
    }
    std::array<std::uint8_t, 16> code{};
    if (!random(code)) {
        return std::unexpected(Error{
            statedir::Error{statedir::ErrorKind::System, "invites: the random source failed", {}}});
    }
    Invite invite(hub.clone(), code);
    sodium_memzero(code.data(), code.size());
    Record record{invite.temporary_key().public_key(), std::string(name), now + invite_life};
    std::lock_guard lock(mu_);
    Book next;
    for (const auto& [key, open] : current_) {
        if (open.expires > now) {
            next[key] = open;
        }
    }
    next[record.key] = record;
    if (auto saved = save(std::move(next)); !saved) {
        return std::unexpected(saved.error());
    }
    return Made{std::move(invite), std::move(record)};
}

bool Store::admits(Time now, const DeviceKey& key) const {
    std::lock_guard lock(mu_);
    auto at = current_.find(key);
    return at != current_.end() && now < at->second.expires;
}

Result<Record> Store::use(Time now, const DeviceKey& key) {
    std::lock_guard lock(mu_);
    auto at = current_.find(key);
    if (at == current_.end() || !(now < at->second.expires)) {
        return std::unexpected(not_open());
    }
    Record used = at->second;
    Book next;
    for (const auto& [k, open] : current_) {
        if (k != key && open.expires > now) {
            next[k] = open;
        }
    }
    if (auto saved = save(std::move(next)); !saved) {
        return std::unexpected(saved.error());
    }
    return used;
}

Result<void> Store::cancel(std::string_view id, Time now) {
    std::lock_guard lock(mu_);
    std::vector<Record> open;
    for (const auto& [key, record] : current_) {
        if (now < record.expires) {
            open.push_back(record);
        }
    }
    std::stable_sort(open.begin(), open.end(),
                     [](const Record& a, const Record& b) { return a.expires < b.expires; });
    for (const auto& record : open) {
        if (id_of(record) == id) {
            Book next = current_;
            next.erase(record.key);
            return save(std::move(next));
        }
    }
    return std::unexpected(not_open());
}

std::vector<Record> Store::all(Time now) const {
    std::lock_guard lock(mu_);
    std::vector<Record> open;
    for (const auto& [key, record] : current_) {
        if (now < record.expires) {
            open.push_back(record);
        }
    }
    std::stable_sort(open.begin(), open.end(),
                     [](const Record& a, const Record& b) { return a.expires < b.expires; });
    return open;
}

}  // namespace pelko::link::invites
