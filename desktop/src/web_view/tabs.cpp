// The tab registry, the opening's check and the tab views' events.

#include "web_view/tabs.hpp"

#include <cmath>

namespace pelko_desktop::web_view {
namespace {

constexpr std::size_t longest_tab_id = 128;

// Only a JSON number passes. A string such as "12" is not converted, so it counts as unreadable
// for the callers.
std::optional<double> number(const json::Value& v) {
    const json::Number* n = v.if_number();
    if (n == nullptr) {
        return std::nullopt;
    }
    return n->to_double();
}

json::Value event(std::string_view kind, std::string_view tab_id) {
    json::Object o;
    o.insert("kind", std::string(kind));
    o.insert("tabId", std::string(tab_id));
    return json::Value(std::move(o));
}

// `v` must hold an object, as the values from event() do, because the result of if_object() is
// used without a test. The value is taken and given back, so calls can be nested to add several
// keys.
json::Value with(json::Value v, std::string key, std::string value) {
    v.if_object()->insert(std::move(key), std::move(value));
    return v;
}

}  // namespace

std::string_view code(Error error) {
    // The enumerator's numeric value is the index here, so the words must stand in the order of
    // Error's enumerators. One added or moved without its word would give another error's word or
    // read past the end.
    static constexpr std::string_view words[] = {
        "caller",
        "tab_id",
        "device_id",
        "url",
        "scheme",
        "userinfo",
        "host",
        "arguments",
        "bounds",
        "step",
        "fingerprint",
        "pin_scheme",
        "pinning_unavailable",
        "tab_open",
        "tab_limit",
        "unknown_tab",
        "window",
        "store",
        "native",
        "address",
        "unreachable",
        "handshake",
        "no_certificate",
        "timeout",
    };
    return words[static_cast<std::size_t>(error)];
}

bool valid_tab_id(std::string_view id) {
    if (id.empty() || id.size() > longest_tab_id) {
        return false;
    }
    // Plain byte ranges, independent of the locale: any byte of a non-ASCII UTF-8 letter fails.
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The test for the id, the test for the limit and the insertion share one lock, so two openings at
// once cannot both take an id or the last free place. A taken id is tested first: with 32 tabs
// open, repeating one of their ids gives TabOpen, not TabLimit.
std::expected<Generation, Error> Tabs::reserve(const std::string& id, Tab tab) {
    std::lock_guard guard(lock_);
    if (map_.contains(id)) {
        return std::unexpected(Error::TabOpen);
    }
    if (map_.size() >= tab_limit) {
        return std::unexpected(Error::TabLimit);
    }
    // Each registration gets the next number, so a reopened id can be told from its earlier use.
    // Tab "a" gets 0, is removed and is reserved again as 1: a late release("a", 0) then finds
    // another generation and leaves the new tab alone.
    const Generation g = next_generation_++;
    map_.emplace(id, std::pair{g, std::move(tab)});
    return g;
}

// The answer is true of the moment the lock was held; another thread may remove the tab before the
// caller acts on it.
bool Tabs::holds(const std::string& id, Generation generation) const {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    return it != map_.end() && it->second.first == generation;
}

std::optional<Tab> Tabs::held(const std::string& id, Generation generation) const {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    if (it == map_.end() || it->second.first != generation) {
        return std::nullopt;
    }
    return it->second.second;
}

// Unlike remove(), this takes the tab out only while the caller's own registration still holds the
// id, so late cleanup of one opening cannot close its successor.
std::optional<Tab> Tabs::release(const std::string& id, Generation generation) {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    if (it == map_.end() || it->second.first != generation) {
        return std::nullopt;
    }
    // Moved out first, since erase destroys the entry that `it` points to.
    Tab tab = std::move(it->second.second);
    map_.erase(it);
    return tab;
}

// The tab is a copy: changing it does not change the registry. Changes go through pop_out,
// undo_pop_out and set_pin, which work under the lock.
std::expected<Tab, Error> Tabs::get(const std::string& id) const {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    if (it == map_.end()) {
        return std::unexpected(Error::UnknownTab);
    }
    return it->second.second;
}

std::optional<std::pair<Generation, Tab>> Tabs::find(const std::string& id) const {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    if (it == map_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<Tab> Tabs::remove(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    if (it == map_.end()) {
        return std::nullopt;
    }
    Tab tab = std::move(it->second.second);
    map_.erase(it);
    return tab;
}

// The flag is tested and set under one lock, so of two callers at once just one gets the
// generation and the other gets the empty optional. That generation is what undo_pop_out needs to
// take the flag back.
std::expected<std::optional<Generation>, Error> Tabs::pop_out(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    if (it == map_.end()) {
        return std::unexpected(Error::UnknownTab);
    }
    if (it->second.second.popped_out) {
        return std::optional<Generation>();
    }
    it->second.second.popped_out = true;
    return std::optional<Generation>(it->second.first);
}

void Tabs::undo_pop_out(const std::string& id, Generation generation) {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    // A tab that was closed and reopened under the same id meanwhile keeps its own flag.
    if (it != map_.end() && it->second.first == generation) {
        it->second.second.popped_out = false;
    }
}

std::expected<Tab, Error> Tabs::set_pin(const std::string& id, const Fingerprint& fingerprint) {
    std::lock_guard guard(lock_);
    const auto it = map_.find(id);
    if (it == map_.end()) {
        return std::unexpected(Error::UnknownTab);
    }
    Embedding& e = it->second.second.embedding;
    // Tested before anything changes, so a refused pin leaves the tab as it was. The pin below is
    // made from *e.origin, which must therefore be there.
    if (e.kind == Embedding::Kind::Plain || !e.origin) {
        return std::unexpected(Error::PinScheme);
    }
    // The pin is bound to the tab's own origin, never to one the caller names, and replaces an
    // earlier pin.
    e.pin = Pin{*e.origin, fingerprint};
    return it->second.second;
}

std::size_t Tabs::size() const {
    std::lock_guard guard(lock_);
    return map_.size();
}

std::vector<std::pair<std::string, Tab>> Tabs::all() const {
    std::lock_guard guard(lock_);
    // Copies let the caller walk the list without the lock. Their order is that of the unordered
    // map, so nothing may rely on it.
    std::vector<std::pair<std::string, Tab>> out;
    for (const auto& [id, entry] : map_) {
        out.emplace_back(id, entry.second);
    }
    return out;
}

std::optional<Bounds> read_bounds(const json::Value& value) {
    // Both forms fill the same slots in the order x, y, width, height. A slot left empty, by a
    // missing key or a value that is no number, fails the whole at the end. Ranges are left to
    // bounds_in_range.
    std::optional<double> parts[4];
    if (const json::Array* a = value.if_array()) {
        if (a->size() != 4) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            parts[i] = number((*a)[i]);
        }
    } else if (const json::Object* o = value.if_object()) {
        static constexpr std::string_view keys[] = {"x", "y", "width", "height"};
        // Exactly four members, together with all four keys found, rules out extra ones: x, y,
        // width and "z" pass this test but leave the height's slot empty.
        if (o->size() != 4) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            const json::Value* v = o->find(keys[i]);
            if (v != nullptr) {
                parts[i] = number(*v);
            }
        }
    } else {
        return std::nullopt;
    }
    for (const auto& p : parts) {
        if (!p) {
            return std::nullopt;
        }
    }
    return Bounds{*parts[0], *parts[1], *parts[2], *parts[3]};
}

bool bounds_in_range(const Bounds& b) {
    for (double v : {b.x, b.y, b.width, b.height}) {
        // Written as a negation so that NaN fails too, since its comparisons are all false. 0 and
        // 100000 themselves pass.
        if (!(v >= 0 && v <= largest_bound)) {
            return false;
        }
    }
    return true;
}

// Settles only the shape: known keys with values of the right type. What the strings and numbers
// mean is left to check(). An unknown key fails the whole object rather than being skipped.
std::optional<Opening> read_opening(const json::Object& args) {
    Opening o;
    bool seen[5] = {};
    for (const auto& [key, value] : args) {
        if (key == "tabId" || key == "deviceId" || key == "url") {
            const std::string* s = value.if_string();
            if (s == nullptr) {
                return std::nullopt;
            }
            if (key == "tabId") {
                o.tab_id = *s;
                seen[0] = true;
            } else if (key == "deviceId") {
                o.device_id = *s;
                seen[1] = true;
            } else {
                o.url = *s;
                seen[2] = true;
            }
        } else if (key == "pin") {
            // A null pin reads the same as a missing one: o.pin stays empty.
            if (const std::string* s = value.if_string()) {
                o.pin = *s;
            } else if (!value.is_null()) {
                return std::nullopt;
            }
            seen[3] = true;
        } else if (key == "bounds") {
            auto b = read_bounds(value);
            if (!b) {
                return std::nullopt;
            }
            o.bounds = *b;
            seen[4] = true;
        } else {
            return std::nullopt;
        }
    }
    // seen[3] is left out because the pin is optional.
    if (!seen[0] || !seen[1] || !seen[2] || !seen[4]) {
        return std::nullopt;
    }
    return o;
}

std::optional<std::array<std::uint8_t, 16>> read_uuid(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    std::size_t byte = 0;
    // The high digit waiting for its low one, or -1 when none waits. For "3f", 3 is kept first,
    // then 3 * 16 + 15 = 63 is stored and the wait starts again.
    int half = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Four hyphens at fixed places leave 32 of the 36 characters as digits, so exactly 16
        // bytes are written and `byte` cannot run past the array.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
            continue;
        }
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        }
        if (v < 0) {
            return std::nullopt;
        }
        if (half < 0) {
            half = v;
        } else {
            out[byte++] = static_cast<std::uint8_t>(half * 16 + v);
            half = -1;
        }
    }
    // The UUID of zeros alone is refused as if unreadable.
    bool zero = true;
    for (auto b : out) {
        zero = zero && b == 0;
    }
    if (zero) {
        return std::nullopt;
    }
    return out;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits,
        // the form read_uuid takes.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// The first failing test decides the error, so their order shows in what the caller is told.
// Nothing is registered here; the result still has to go through Tabs::reserve.
std::expected<ValidOpening, Error> check(const Opening& opening, bool pinning) {
    if (!valid_tab_id(opening.tab_id)) {
        return std::unexpected(Error::TabId);
    }
    const auto device = read_uuid(opening.device_id);
    if (!device) {
        return std::unexpected(Error::DeviceId);
    }
    auto address = WebUrl::parse(opening.url);
    if (!address) {
        return std::unexpected(address.error());
    }
    std::optional<Fingerprint> pin;
    // A pin that was given but cannot be read is an error; it must not turn into an opening
    // without a pin.
    if (opening.pin) {
        pin = Fingerprint::from_str(*opening.pin);
        if (!pin) {
            return std::unexpected(Error::Fingerprint);
        }
    }
    if (!bounds_in_range(opening.bounds)) {
        return std::unexpected(Error::Bounds);
    }
    auto trust = embedding(*address, pin, pinning);
    if (!trust) {
        return std::unexpected(trust.error());
    }
    // The device id is written anew from its bytes, so one given in upper case comes out in lower
    // case, the only case the store accepts for a device's folder.
    return ValidOpening{opening.tab_id,
                        Tab{std::move(*address), std::move(*trust), false, uuid_text(*device)},
                        opening.bounds, *device};
}

json::Value loading(std::string_view tab_id, std::string_view url) {
    return with(event("LOADING", tab_id), "url", std::string(url));
}

json::Value loaded(std::string_view tab_id, std::string_view url) {
    return with(event("LOADED", tab_id), "url", std::string(url));
}

json::Value untrusted(std::string_view tab_id, const Fingerprint& presented) {
    return with(event("UNTRUSTED", tab_id), "fingerprintSha256", presented.text());
}

json::Value mismatch(std::string_view tab_id, const Fingerprint& expected,
                     const Fingerprint& presented) {
    return with(with(event("MISMATCH", tab_id), "expected", expected.text()), "presented",
                presented.text());
}

json::Value failed(std::string_view tab_id, std::string_view reason) {
    return with(event("FAILED", tab_id), "reason", std::string(reason));
}

std::optional<json::Value> page(std::string_view tab_id, bool finished, std::string_view url) {
    const auto colon = url.find(':');
    // Without a colon the scheme is empty and no event is made. "about:blank" gives "about" and
    // none either. The comparison is case-sensitive, so "HTTPS:" would not pass.
    const std::string_view scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    return finished ? loaded(tab_id, url) : loading(tab_id, url);
}

}  // namespace pelko_desktop::web_view
