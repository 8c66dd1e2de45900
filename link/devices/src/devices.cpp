// The permitted devices store: its rules, its files and its changes, each
// written before it takes effect in memory.

#include "devices/devices.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "json/value.hpp"

namespace pelko::link::devices {

namespace {

// The two files form one state: the list of current devices, and the keys and addresses that may
// not be permitted again. Changes are built on copies, written out whole, and only then put into
// the members, all under the exclusive lock. A change that also retires something writes the
// retired file first.
const char devices_file[] = "devices.json";
const char retired_file[] = "retired.json";

Refusal refusal(std::string_view code) {
    // Every code used in this file needs an entry here, because at() throws std::out_of_range for
    // one that is missing.
    static const std::map<std::string_view, std::string_view> texts = {
        {"device_known", "this key is already permitted"},
        {"bad_name", "a device needs a name of 1 to 64 visible characters"},
        {"no_key", "a device needs a key"},
        {"device_unknown",
         "this key is not in the list of permitted devices; a device that renewed its key has a "
         "new key (see devices.list)"},
        {"renewal_not_due", "a key can be renewed only in its last 30 days"},
        {"key_retired",
         "this key was permitted before and has left the list; the device must make a new key and "
         "join again"},
        {"address_taken",
         "this key cannot be permitted: its link address belongs to another device; the device "
         "must make a new key"},
    };
    return Refusal{std::string(code), std::string(texts.at(code))};
}

Error refused(std::string_view code) {
    return Error{refusal(code)};
}

// Decodes one code point of well-formed UTF-8; nothing for a broken one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    std::size_t length = first < 0x80           ? 1
                         : (first >> 5) == 0x6  ? 2
                         : (first >> 4) == 0xe  ? 3
                         : (first >> 3) == 0x1e ? 4
                                                : 0;
    // Covers a stray continuation byte or an impossible first byte (length 0) and a sequence cut
    // off by the end of the text, so the loop below stays within bounds.
    if (length == 0 || at + length > text.size()) {
        return std::nullopt;
    }
    char32_t c = length == 1 ? first : first & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (byte(at + i) & 0x3f);
    }
    // The smallest value that needs each length, indexed by length. C0 80 decodes to 0, which is
    // below 0x80, so this overlong form is refused, as are surrogates and values above U+10FFFF.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        return std::nullopt;
    }
    at += length;
    return c;
}

// On a broken sequence the points decoded so far are returned with valid set to false, so callers
// must look at valid before they use the result.
std::vector<char32_t> code_points(std::string_view text, bool& valid) {
    std::vector<char32_t> out;
    valid = true;
    for (std::size_t at = 0; at < text.size();) {
        auto c = next_code_point(text, at);
        if (!c) {
            valid = false;
            return out;
        }
        out.push_back(*c);
    }
    return out;
}

bool white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// The name without white space at either end (a name that is not UTF-8 is
// left as it is, for valid_name to refuse).
std::string trimmed(std::string_view name) {
    bool valid = false;
    auto points = code_points(name, valid);
    if (!valid) {
        return std::string(name);
    }
    std::size_t begin = 0;
    std::size_t skip_front = 0;
    for (; begin < points.size() && white_space(points[begin]); ++begin) {
        std::size_t at = skip_front;
        next_code_point(name, at);
        skip_front = at;
    }
    std::string_view rest = name.substr(skip_front);
    std::size_t end = points.size();
    // While end > begin, rest still holds at least one code point, so rest.size() - 1 cannot wrap
    // around.
    while (end > begin && white_space(points[end - 1])) {
        --end;
        // Back to the start of the last code point.
        std::size_t cut = rest.size() - 1;
        // Bytes of the form 10xxxxxx continue a code point; stepping back over them keeps the cut
        // from splitting a character.
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        rest = rest.substr(0, cut);
    }
    return std::string(rest);
}

json::Value device_json(const Device& d) {
    json::Object o;
    o.insert("key", json::Value(d.key.text()));
    o.insert("name", json::Value(d.name));
    o.insert("address", json::Value(address_text(d.address)));
    o.insert("permitted", json::Value(time_text(d.permitted)));
    o.insert("expires", json::Value(time_text(d.expires)));
    // A zero key means that no renewal is pending. The member is then left out, and read_device
    // leaves the field zero when it is absent, so the state survives a round trip.
    if (!d.next_key.is_zero()) {
        o.insert("nextKey", json::Value(d.next_key.text()));
    }
    return json::Value(std::move(o));
}

bool in_prefix(const Address& a) {
    return std::equal(prefix.begin(), prefix.end(), a.begin());
}

std::optional<Address> parse_address(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    Address a{};
    if (::inet_pton(AF_INET6, copy.c_str(), a.data()) != 1) {
        return std::nullopt;
    }
    return a;
}

// Null stands for a missing member too, which lets read_device insist on "key" and treat the other
// members as optional.
const std::string* text_member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v == nullptr ? nullptr : v->if_string();
}

Error damaged(std::string_view detail) {
    return Error{statedir::Error{
        statedir::ErrorKind::Damaged,
        std::string(statedir::text_of(statedir::ErrorKind::Damaged)) + ": " + std::string(detail),
        {}}};
}

// One device of devices.json; its address is taken as written.
std::optional<Device> read_device(const json::Value& value) {
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    Device d;
    const std::string* key = text_member(*o, "key");
    if (key == nullptr) {
        return std::nullopt;
    }
    auto parsed = DeviceKey::parse(*key);
    if (!parsed) {
        return std::nullopt;
    }
    d.key = *parsed;
    if (const std::string* name = text_member(*o, "name")) {
        d.name = *name;
    }
    // A missing or empty address stays all zero. That lies outside the mesh prefix, so Store::open
    // derives one from the key.
    if (const std::string* address = text_member(*o, "address"); address && !address->empty()) {
        auto a = parse_address(*address);
        if (!a) {
            return std::nullopt;
        }
        d.address = *a;
    }
    for (auto [member, into] :
         {std::pair{"permitted", &d.permitted}, std::pair{"expires", &d.expires}}) {
        if (const std::string* t = text_member(*o, member)) {
            auto at = parse_time(*t);
            if (!at) {
                return std::nullopt;
            }
            *into = *at;
        }
    }
    if (const std::string* next = text_member(*o, "nextKey")) {
        auto parsed_next = DeviceKey::parse(*next);
        if (!parsed_next) {
            return std::nullopt;
        }
        d.next_key = *parsed_next;
    }
    return d;
}

// The map hands out devices in key order and the sort is stable, so devices with equal times and
// names stay in key order and the same list gives the same file.
std::vector<Device> sorted(const Store::List& list) {
    std::vector<Device> out;
    out.reserve(list.size());
    for (const auto& [key, device] : list) {
        out.push_back(device);
    }
    std::stable_sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
        if (a.permitted != b.permitted) {
            return a.permitted < b.permitted;
        }
        return a.name < b.name;
    });
    return out;
}

// The device whose key, or failing that whose pending next key, it is.
const Device* find(const Store::List& list, const DeviceKey& key) {
    if (auto at = list.find(key); at != list.end()) {
        return &at->second;
    }
    // Devices with no pending renewal hold a zero next_key, so a zero key would otherwise match
    // the first of them.
    if (key.is_zero()) {
        return nullptr;
    }
    for (const auto& [k, device] : list) {
        if (device.next_key == key) {
            return &device;
        }
    }
    return nullptr;
}

template <class T>
void add_once(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

}  // namespace

std::string Error::text() const {
    if (const Refusal* r = refusal()) {
        return r->text;
    }
    return std::get<statedir::Error>(what).text;
}

// The limit counts code points, not bytes: 64 letters of two bytes each take 128 bytes and still
// pass.
std::optional<Refusal> valid_name(std::string_view name) {
    bool valid = false;
    auto points = code_points(name, valid);
    if (!valid || points.empty() || points.size() > 64 || white_space(points.front()) ||
        white_space(points.back())) {
        return refusal("bad_name");
    }
    for (char32_t c : points) {
        // Refuses control characters and Unicode format characters such as the zero-width joiner,
        // which would let two names look alike.
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) ||
            u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) {
            return refusal("bad_name");
        }
    }
    return std::nullopt;
}

Address address_of(const DeviceKey& key) {
    std::string input = "pelko-link device address 1\n" + key.text();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    Address a{};
    std::copy(prefix.begin(), prefix.end(), a.begin());
    // The 6 prefix bytes and 10 digest bytes fill the 16 exactly. A changed label or key text
    // would give different addresses from those already listed or retired.
    std::copy(digest, digest + 10, a.begin() + 6);
    return a;
}

std::string address_text(const Address& address) {
    // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminator.
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

Result<std::unique_ptr<Store>> Store::open(const statedir::Dir& dir, Clock now) {
    std::unique_ptr<Store> store(new Store(dir, std::move(now)));
    auto listed = dir.read(devices_file);
    if (listed) {
        const json::Array* array = listed->if_array();
        // A JSON null counts as an empty list; any other value that is not an array is damage.
        if (array == nullptr && !listed->is_null()) {
            return std::unexpected(damaged(devices_file));
        }
        for (const auto& entry : array ? *array : json::Array{}) {
            auto device = read_device(entry);
            if (!device) {
                return std::unexpected(damaged(devices_file));
            }
            // An address within the prefix is kept even when it does not follow from the key,
            // because a device that was promoted to a new key keeps its first address.
            if (!in_prefix(device->address)) {
                device->address = devices::address_of(device->key);
            }
            // Only a different key with the same address is damage. A repeated key passes, and its
            // later entry replaces the earlier one below.
            for (const auto& [key, other] : store->current_) {
                if (other.address == device->address && key != device->key) {
                    return std::unexpected(
                        damaged(std::string("two devices have one address in ") + devices_file));
                }
            }
            store->current_[device->key] = *device;
        }
    } else if (listed.error().kind != statedir::ErrorKind::NoSuchFile) {
        // Only a missing file means an empty list. Going on after any other failure would let the
        // next save overwrite devices that were never loaded.
        return std::unexpected(Error{listed.error()});
    }
    auto retired = dir.read(retired_file);
    if (retired) {
        const json::Object* o = retired->if_object();
        if (o == nullptr) {
            return std::unexpected(damaged(retired_file));
        }
        // Either member may be absent or null, which leaves its list empty. A single bad entry
        // fails the load, since dropping it would let a retired key or address be permitted again.
        if (const json::Value* keys = o->find("keys"); keys && !keys->is_null()) {
            if (keys->if_array() == nullptr) {
                return std::unexpected(damaged(retired_file));
            }
            for (const auto& k : *keys->if_array()) {
                if (k.if_string() == nullptr) {
                    return std::unexpected(damaged(retired_file));
                }
                auto parsed = DeviceKey::parse(*k.if_string());
                if (!parsed) {
                    return std::unexpected(damaged(retired_file));
                }
                store->retired_.keys.push_back(*parsed);
            }
        }
        if (const json::Value* addresses = o->find("addresses");
            addresses && !addresses->is_null()) {
            if (addresses->if_array() == nullptr) {
                return std::unexpected(damaged(retired_file));
            }
            for (const auto& a : *addresses->if_array()) {
                auto parsed = a.if_string() ? parse_address(*a.if_string()) : std::nullopt;
                if (!parsed) {
                    return std::unexpected(damaged(retired_file));
                }
                store->retired_.addresses.push_back(*parsed);
            }
        }
    } else if (retired.error().kind != statedir::ErrorKind::NoSuchFile) {
        return std::unexpected(Error{retired.error()});
    }
    return store;
}

// The caller holds mu_ exclusively. The list comes by value because callers pass an edited copy of
// current_; if the write fails, current_ is unchanged.
Result<void> Store::save(List list) {
    json::Array array;
    for (const auto& device : sorted(list)) {
        array.push_back(device_json(device));
    }
    if (auto written = dir_->write(devices_file, json::Value(std::move(array))); !written) {
        return std::unexpected(Error{written.error()});
    }
    current_ = std::move(list);
    return {};
}

Result<void> Store::save_without(List list, Retired retired) {
    json::Array keys, addresses;
    for (const auto& k : retired.keys) {
        keys.push_back(json::Value(k.text()));
    }
    for (const auto& a : retired.addresses) {
        addresses.push_back(json::Value(address_text(a)));
    }
    json::Object o;
    o.insert("keys", json::Value(std::move(keys)));
    o.insert("addresses", json::Value(std::move(addresses)));
    // The retired file goes first. If the work stops between the two writes, the key is on record
    // as retired while its device is still listed; in the other order it could be gone from the
    // list with nothing to stop it from being permitted again.
    if (auto written = dir_->write(retired_file, json::Value(std::move(o))); !written) {
        return std::unexpected(Error{written.error()});
    }
    retired_ = std::move(retired);
    return save(std::move(list));
}

Result<Device> Store::permit(Device device) {
    std::unique_lock lock(mu_);
    if (device.permitted == Time{}) {
        device.permitted = now_();
    }
    // The qualifier is needed: within the class, plain address_of names the member that looks a
    // device up.
    Address address = devices::address_of(device.key);
    // The address is checked as well as the key, so a new key whose derived address once belonged
    // to a revoked device is refused too.
    if (std::find(retired_.keys.begin(), retired_.keys.end(), device.key) != retired_.keys.end() ||
        std::find(retired_.addresses.begin(), retired_.addresses.end(), address) !=
            retired_.addresses.end()) {
        return std::unexpected(refused("key_retired"));
    }
    device.name = trimmed(device.name);
    if (device.key.is_zero()) {
        return std::unexpected(refused("no_key"));
    }
    // A value here is the refusal; an empty optional means that the name is valid. Trimming came
    // first, so spaces around a name do not cause a refusal.
    if (valid_name(device.name)) {
        return std::unexpected(refused("bad_name"));
    }
    // find also matches pending next keys, so a key that another device has announced cannot be
    // permitted as a device of its own.
    if (find(current_, device.key) != nullptr) {
        return std::unexpected(refused("device_known"));
    }
    // Counted from the permission time settled above: 15,552,000 seconds is 180 days.
    if (device.expires == Time{}) {
        device.expires = device.permitted + key_life;
    }
    // Whatever address or next key the caller filled in is replaced here.
    device.address = address;
    device.next_key = DeviceKey{};
    // Different keys can share the 10 digest bytes, and one address must never lead to two
    // devices.
    for (const auto& [key, other] : current_) {
        if (other.address == address) {
            return std::unexpected(refused("address_taken"));
        }
    }
    List next = current_;
    next[device.key] = device;
    if (auto saved = save(std::move(next)); !saved) {
        return std::unexpected(saved.error());
    }
    return device;
}

Result<Device> Store::revoke(const DeviceKey& key) {
    std::unique_lock lock(mu_);
    const Device* found = find(current_, key);
    if (found == nullptr) {
        return std::unexpected(refused("device_unknown"));
    }
    // A copy, because saving replaces the map that found points into. The given key may be the
    // pending one, so the entry is erased by removed.key.
    Device removed = *found;
    List next = current_;
    next.erase(removed.key);
    Retired retired = retired_;
    add_once(retired.keys, removed.key);
    // The pending key is retired along with the current one, or the device could come back with
    // the key it had announced.
    if (!removed.next_key.is_zero()) {
        add_once(retired.keys, removed.next_key);
    }
    add_once(retired.addresses, removed.address);
    if (auto saved = save_without(std::move(next), std::move(retired)); !saved) {
        return std::unexpected(saved.error());
    }
    return removed;
}

Result<Device> Store::renew(const DeviceKey& key, const DeviceKey& next_key) {
    std::unique_lock lock(mu_);
    Time now = now_();
    if (std::find(retired_.keys.begin(), retired_.keys.end(), next_key) != retired_.keys.end()) {
        return std::unexpected(refused("key_retired"));
    }
    // Looks up the current key only, unlike find, so a pending key cannot be used to announce a
    // further one. A device whose time is up is treated as unknown.
    auto at = current_.find(key);
    if (at == current_.end() || !(now < at->second.expires)) {
        return std::unexpected(refused("device_unknown"));
    }
    // For a key permitted on day 0 that expires on day 180, renewal opens exactly at day 150 and
    // ends just before day 180.
    if (now < at->second.expires - renewal_window) {
        return std::unexpected(refused("renewal_not_due"));
    }
    if (next_key.is_zero()) {
        return std::unexpected(refused("no_key"));
    }
    if (next_key == key) {
        return std::unexpected(refused("device_known"));
    }
    for (const auto& [k, other] : current_) {
        // The device's own entry is skipped, so announcing the same next key again succeeds and
        // changes nothing.
        if (k != key && (other.key == next_key || other.next_key == next_key)) {
            return std::unexpected(refused("device_known"));
        }
    }
    Device changed = at->second;
    DeviceKey old_next = changed.next_key;
    changed.next_key = next_key;
    List next = current_;
    next[key] = changed;
    // When a different key was already pending, it is retired as it is replaced and cannot be
    // announced or permitted later.
    if (!old_next.is_zero() && old_next != next_key) {
        Retired retired = retired_;
        add_once(retired.keys, old_next);
        if (auto saved = save_without(std::move(next), std::move(retired)); !saved) {
            return std::unexpected(saved.error());
        }
        return changed;
    }
    if (auto saved = save(std::move(next)); !saved) {
        return std::unexpected(saved.error());
    }
    return changed;
}

Result<std::optional<Promotion>> Store::promote(const DeviceKey& key) {
    std::unique_lock lock(mu_);
    Time now = now_();
    const Device* found = key.is_zero() ? nullptr : find(current_, key);
    // Nothing to promote is a success with an empty optional, not an error: the key is unknown, is
    // already the current one, or belongs to a device that has expired.
    if (found == nullptr || found->key == key || !(now < found->expires)) {
        return std::optional<Promotion>{};
    }
    // The copy keeps the name and address, so the device stays reachable at the same address under
    // its new key. Only the key and the times change, and a new term of 180 days starts now.
    Promotion promotion{*found, found->key};
    promotion.device.key = key;
    promotion.device.next_key = DeviceKey{};
    promotion.device.permitted = now;
    promotion.device.expires = now + key_life;
    List next = current_;
    next.erase(promotion.replaced);
    next[key] = promotion.device;
    Retired retired = retired_;
    // Only the replaced key is retired; its address is still in use by this device.
    add_once(retired.keys, promotion.replaced);
    if (auto saved = save_without(std::move(next), std::move(retired)); !saved) {
        return std::unexpected(saved.error());
    }
    return std::optional<Promotion>(std::move(promotion));
}

// A pending next key finds the same address as the current key. The expiry moment itself already
// counts as expired.
std::optional<Address> Store::address_of(const DeviceKey& key) const {
    std::shared_lock lock(mu_);
    const Device* found = find(current_, key);
    if (found == nullptr || !(now_() < found->expires)) {
        return std::nullopt;
    }
    return found->address;
}

std::size_t Store::count() const {
    std::shared_lock lock(mu_);
    return current_.size();
}

std::vector<Device> Store::all() const {
    // The result is a sorted copy, so callers can use it after the lock is released.
    std::shared_lock lock(mu_);
    return sorted(current_);
}

}  // namespace pelko::link::devices
