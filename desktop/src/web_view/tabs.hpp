#pragma once

// The open tabs: their registry with its generations, the opening's
// argument object and its check, and the events the tab views send.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"
#include "web_view/address.hpp"

namespace pelko_desktop::web_view {

inline constexpr std::size_t tab_limit = 32;
inline constexpr double largest_bound = 100000;

// 1 to 128 ASCII letters, digits, "-" and "_".
bool valid_tab_id(std::string_view id);

using Generation = std::uint64_t;

struct Tab {
    WebUrl address;
    Embedding embedding;
    bool popped_out = false;
    std::string device;  // the device's UUID in lower case, hyphenated
};

class Tabs {
  public:
    std::expected<Generation, Error> reserve(const std::string& id, Tab tab);
    bool holds(const std::string& id, Generation generation) const;
    // A copy of the tab while that registration holds it.
    std::optional<Tab> held(const std::string& id, Generation generation) const;
    std::optional<Tab> release(const std::string& id, Generation generation);
    std::expected<Tab, Error> get(const std::string& id) const;
    // The registration under the id now: its generation and a copy of the tab.
    std::optional<std::pair<Generation, Tab>> find(const std::string& id) const;
    std::optional<Tab> remove(const std::string& id);
    // The generation when the tab was not popped out yet; nothing when it
    // already was.
    std::expected<std::optional<Generation>, Error> pop_out(const std::string& id);
    void undo_pop_out(const std::string& id, Generation generation);
    std::expected<Tab, Error> set_pin(const std::string& id, const Fingerprint& fingerprint);
    std::size_t size() const;
    // Every tab with its id, as copies.
    std::vector<std::pair<std::string, Tab>> all() const;

  private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::pair<Generation, Tab>> map_;
    Generation next_generation_ = 0;
};

struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
};

// {"x","y","width","height"}, all numbers and nothing else, or an array of
// four numbers.
std::optional<Bounds> read_bounds(const json::Value& value);
bool bounds_in_range(const Bounds& b);

struct Opening {
    std::string tab_id;
    std::string device_id;
    std::string url;
    std::optional<std::string> pin;
    Bounds bounds;
};

// The argument object of web_view_open, or the same five values as an
// array; nothing when it cannot be read.
std::optional<Opening> read_opening(const json::Object& args);

struct ValidOpening {
    std::string tab_id;
    Tab tab;
    Bounds bounds;
    std::array<std::uint8_t, 16> device{};
};

std::expected<ValidOpening, Error> check(const Opening& opening, bool pinning);

// The device id in its hyphenated form.
std::optional<std::array<std::uint8_t, 16>> read_uuid(std::string_view text);
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

// ---- events ----

inline constexpr std::string_view event_name = "web-view";

json::Value loading(std::string_view tab_id, std::string_view url);
json::Value loaded(std::string_view tab_id, std::string_view url);
json::Value untrusted(std::string_view tab_id, const Fingerprint& presented);
json::Value mismatch(std::string_view tab_id, const Fingerprint& expected,
                     const Fingerprint& presented);
json::Value failed(std::string_view tab_id, std::string_view reason = "navigate");
// The reason of a tab whose own page load went on to another origin: that
// address went to the system browser instead.
inline constexpr std::string_view went_to_browser = "system_browser";

// The page-load report as an event: http and https pages only.
std::optional<json::Value> page(std::string_view tab_id, bool finished, std::string_view url);

}  // namespace pelko_desktop::web_view
