#pragma once

// The lanes a listener places its connections on, and a connection's place
// on one: short requests packed a few connections to a lane, connections a
// route keeps for long (WebSockets) spread so that busy ones get a thread
// each.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"

namespace hub::fleet::access::listen::lanes {

namespace asio = boost::asio;

// A lane takes this many connections before the next lane is given one;
// past lanes x this many, each new connection goes to the lane holding
// fewest. A loop with several connections finds several of them ready at a
// wake and sleeps seldom, where connections spread a few to a lane make
// nearly every request a sleep and a wake-up of its own (at 64 kept-alive
// connections on 15 lanes: 0.4-0.7 context switches per request spread
// evenly, 0.04-0.5 eight to a lane).
inline constexpr std::size_t fill = 8;

// The lanes' executors and what each holds, shared by the places on them.
struct Board {
    explicit Board(std::vector<asio::any_io_executor> lanes);

    std::vector<asio::any_io_executor> executors;
    // The connections on each lane, and of those the ones kept for long.
    std::unique_ptr<std::atomic<std::size_t>[]> held;
    std::unique_ptr<std::atomic<std::size_t>[]> kept;
};

// A connection's place on a lane, given back when it goes. It keeps the
// board alive itself: a connection may end after the serving state it was
// placed by.
class Place {
  public:
    Place() = default;
    Place(std::shared_ptr<Board> board, std::size_t lane);
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { give_back(); }

    // The lane, none for a place off the board.
    std::optional<std::size_t> lane() const;

    // The connection is kept for long from now on (a WebSocket took it
    // over). It stays where it is while its lane holds no other such
    // connection nor other long work (the runtime's lane holds: the SSH
    // connections of sessions); else it goes to the lane holding fewest of
    // them (of those, the one holding fewest connections), whose executor
    // it gives then. It holds its lane in the runtime from then on. A short
    // request that came in beside it keeps its lane: packing serves the
    // many small ones, a thread each serves the few that move bytes for
    // minutes.
    std::optional<asio::any_io_executor> keep();

  private:
    void give_back() noexcept;

    std::shared_ptr<Board> board_;
    std::size_t lane_ = 0;
    bool kept_ = false;
    runtime::LaneHold hold_;
};

struct Placement {
    asio::any_io_executor executor;
    Place place;
};

// Where a newly accepted connection runs: the first lane below the fill,
// else the one holding fewest. The board must hold at least one lane.
Placement place(const std::shared_ptr<Board>& board);

}  // namespace hub::fleet::access::listen::lanes
