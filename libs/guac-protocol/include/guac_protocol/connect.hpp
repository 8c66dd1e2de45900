#pragma once

// What the client of a Guacamole connection knows before its handshake: the
// connection argument values by name (wiped when released, since one of
// them may be a password), the display and media of `ConnectParams`, and the
// form of a time-zone name the hub hands on.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace guac_protocol {

// Argument values by name; a later `set` of a name replaces its value. It is
// handed over and dropped with the handshake and never logged.
class ArgValues {
  public:
    ArgValues() = default;
    ArgValues(ArgValues&&) noexcept = default;
    ArgValues& operator=(ArgValues&& other) noexcept;
    ArgValues(const ArgValues&) = delete;
    ArgValues& operator=(const ArgValues&) = delete;
    ~ArgValues();

    void set(std::string name, std::string value);
    // The value stored under exactly `name`, or none.
    const std::string* find(std::string_view name) const;
    bool empty() const { return values_.empty(); }

  private:
    void wipe();

    std::map<std::string, std::string, std::less<>> values_;
};

struct ConnectParams {
    std::string time_zone;           // the `timezone` value, an IANA name
    std::string name;                // the `name` value
    std::vector<std::string> audio;  // media types of `audio`, in order
    ArgValues values;
    std::uint32_t width = 0;  // pixels
    std::uint32_t height = 0;
    std::uint32_t dpi = 0;
};

namespace connect {

// 1 to 64 bytes, an ASCII letter first, then letters, digits and "+-_/",
// with no empty part between slashes. Form only: the zone is not looked up.
bool is_zone_name(std::string_view text);

}  // namespace connect

}  // namespace guac_protocol
