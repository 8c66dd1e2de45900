#pragma once

// The gateway's RGB copy of a device's desktop, with what changed since the
// last picture: changed tiles and rows, and moves the hub can repeat with a
// cheap `copy`. Scrolls in what is written are detected and moved first.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "screen/area.hpp"
#include "screen/changed.hpp"

namespace gateway::screen {

inline constexpr std::uint64_t max_side = 8192;
inline constexpr std::size_t max_moves = 64;

struct Moved {
    Area from;
    std::uint64_t to_x = 0;
    std::uint64_t to_y = 0;

    friend bool operator==(const Moved&, const Moved&) = default;
};

struct Changes {
    std::vector<Moved> moves;
    std::vector<Area> areas;
    bool fresh = false;
};

enum class WriteError { OutOfBounds, WrongLength };

class Screen {
  public:
    static std::optional<Screen> make(std::uint64_t width, std::uint64_t height);

    std::expected<void, WriteError> write(const Area& area, std::span<const std::uint8_t> pixels);
    bool resize(std::uint64_t width, std::uint64_t height);
    bool move_area(const Area& area, std::uint64_t to_x, std::uint64_t to_y);
    std::vector<std::span<const std::uint8_t>> rows(const Area& area) const;

    // Marks everything changed, drops the moves and sets `fresh`.
    void start_over();
    // Takes what changed: fresh flag, moves and areas, clearing them.
    Changes take_changes();
    bool has_changes() const { return fresh || !moves.empty() || changed.any_row(); }

    std::vector<std::uint8_t> pixels;
    ChangedTiles changed;
    std::vector<Moved> moves;
    std::vector<std::uint8_t> scratch;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool fresh = true;

  private:
    Screen() = default;
    std::optional<struct Scroll> detect_scroll(const Area& area,
                                               std::span<const std::uint8_t> given) const;
};

}  // namespace gateway::screen
