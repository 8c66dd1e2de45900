/*
 * Chooses the lane a new connection runs on and moves it at most once, when it turns long-lived.
 * place picks a lane and returns a Place that counts itself on the shared Board; keep may shift
 * that count to another lane, and give_back removes it at the end.
 */
#include "fleet/access/listen/lanes.hpp"

#include <algorithm>
#include <utility>

namespace hub::fleet::access::listen::lanes {

namespace {

// The counters only steer the choice of lane and publish no other data, so they need no ordering
// between threads.
constexpr auto relaxed = std::memory_order_relaxed;

// The long work lane `i` holds: the board's kept connections, or the
// runtime's holds where its lanes are the runtime's (which count those
// connections too).
std::size_t long_work(const Board& b, std::size_t i) {
    return std::max(b.kept[i].load(relaxed), runtime::lane_holds(b.executors[i]));
}

}  // namespace

// The trailing () starts the counters at zero. Their length comes from `executors`, which works
// because Board declares that member first.
Board::Board(std::vector<asio::any_io_executor> lanes)
    : executors(std::move(lanes)),
      held(new std::atomic<std::size_t>[executors.size()]()),
      kept(new std::atomic<std::size_t>[executors.size()]()) {}

Place::Place(std::shared_ptr<Board> board, std::size_t lane)
    : board_(std::move(board)), lane_(lane) {
    board_->held[lane_].fetch_add(1, relaxed);
}

// Moving empties the other place's board pointer, so its destructor gives nothing back and the
// connection stays counted once.
Place::Place(Place&& other) noexcept
    : board_(std::move(other.board_)),
      lane_(other.lane_),
      kept_(other.kept_),
      hold_(std::move(other.hold_)) {}

Place& Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        give_back();
        board_ = std::move(other.board_);
        lane_ = other.lane_;
        kept_ = other.kept_;
        hold_ = std::move(other.hold_);
    }
    return *this;
}

std::optional<std::size_t> Place::lane() const {
    if (!board_) {
        return std::nullopt;
    }
    return lane_;
}

std::optional<asio::any_io_executor> Place::keep() {
    if (!board_ || kept_) {
        return std::nullopt;
    }
    kept_ = true;
    Board& b = *board_;
    // Read before this connection is added, so it covers only the others' long work.
    const auto here = long_work(b, lane_);
    b.kept[lane_].fetch_add(1, relaxed);
    if (here == 0) {
        hold_ = runtime::hold_lane(b.executors[lane_]);
        return std::nullopt;
    }
    // Of the other lanes, the one holding least long work, then fewest
    // connections.
    std::optional<std::size_t> chosen;
    std::size_t fewest_kept = 0;
    std::size_t fewest_held = 0;
    for (std::size_t i = 0; i < b.executors.size(); ++i) {
        if (i == lane_) {
            continue;
        }
        const auto kept = long_work(b, i);
        const auto held = b.held[i].load(relaxed);
        if (!chosen || kept < fewest_kept || (kept == fewest_kept && held < fewest_held)) {
            chosen = i;
            fewest_kept = kept;
            fewest_held = held;
        }
    }
    // Moves only for a strict gain. With long work 2, 1, 1 and connections 5, 4, 3, a place on
    // lane 0 goes to lane 2; with long work 1, 1 it stays.
    if (!chosen || fewest_kept >= here) {
        hold_ = runtime::hold_lane(b.executors[lane_]);
        return std::nullopt;
    }
    b.kept[*chosen].fetch_add(1, relaxed);
    b.held[*chosen].fetch_add(1, relaxed);
    b.kept[lane_].fetch_sub(1, relaxed);
    b.held[lane_].fetch_sub(1, relaxed);
    lane_ = *chosen;
    hold_ = runtime::hold_lane(b.executors[lane_]);
    return b.executors[lane_];
}

void Place::give_back() noexcept {
    if (!board_) {
        return;
    }
    board_->held[lane_].fetch_sub(1, relaxed);
    if (kept_) {
        board_->kept[lane_].fetch_sub(1, relaxed);
    }
    // Released after the counters are updated, as this may be the last owner of the board. The
    // null pointer also makes a second call do nothing.
    board_.reset();
    hold_ = runtime::LaneHold();
}

// With 8, 3, 0 connections lane 1 is chosen although lane 2 is empty; with 9, 8, 8 it is lane 1
// again, as ties go to the lower index.
Placement place(const std::shared_ptr<Board>& board) {
    const auto& b = *board;
    std::size_t chosen = 0;
    std::size_t fewest = b.held[0].load(relaxed);
    for (std::size_t i = 0; i < b.executors.size(); ++i) {
        const auto held = b.held[i].load(relaxed);
        if (held < fill) {
            chosen = i;
            break;
        }
        if (held < fewest) {
            fewest = held;
            chosen = i;
        }
    }
    return {b.executors[chosen], Place(board, chosen)};
}

}  // namespace hub::fleet::access::listen::lanes
