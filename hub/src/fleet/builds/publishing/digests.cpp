#include "fleet/builds/publishing/digests.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/blocking.hpp"

namespace hub::fleet::builds::publishing::digests {

struct Flight {
    std::mutex mu;
    std::condition_variable settled;
    std::size_t pieces = 0;
    // The buffers of settled pieces, taken again for the next ones: a fresh
    // megabyte each time costs more in page faults than the digests do.
    std::vector<std::string> spare;
};

namespace {

// One gathered piece, shared by the digests; the last to let go of it makes
// room for the next.
struct Piece {
    Piece(std::string b, runtime::Permit r, std::shared_ptr<Flight> f)
        : bytes(std::move(b)), room(std::move(r)), flight(std::move(f)) {}
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    // Settled before the room is given back (the members go after the
    // body), so a reader that has all the room back finds nothing in flight.
    ~Piece();

    std::string bytes;
    runtime::Permit room;
    std::shared_ptr<Flight> flight;
};

}  // namespace

Beside::Beside(std::vector<Update> updates)
    : updates_(std::move(updates)), flight_(std::make_shared<Flight>()) {
    for (std::size_t i = 0; i < updates_.size(); ++i) {
        strands_.push_back(asio::make_strand(runtime::blocking_pool().executor()));
    }
    gathered_.reserve(kPieceBytes);
}

Beside::~Beside() {
    std::unique_lock lock(flight_->mu);
    flight_->settled.wait(lock, [this] { return flight_->pieces == 0; });
}

asio::awaitable<bool> Beside::add(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kPieceBytes - gathered_.size());
        gathered_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (gathered_.size() == kPieceBytes) {
            auto handing = hand_over();
            if (!co_await std::move(handing)) {
                co_return false;
            }
        }
    }
    co_return true;
}

asio::awaitable<bool> Beside::finish() {
    if (!gathered_.empty()) {
        auto handing = hand_over();
        if (!co_await std::move(handing)) {
            co_return false;
        }
    }
    // Every piece has been seen once all the room is back.
    std::vector<runtime::Permit> all;
    for (std::size_t i = 0; i < kPiecesAhead; ++i) {
        auto waiting = room_.acquire_for(kDigestWait);
        auto permit = co_await std::move(waiting);
        if (!permit) {
            co_return false;
        }
        all.push_back(std::move(*permit));
    }
    co_return true;
}

asio::awaitable<bool> Beside::hand_over() {
    auto waiting = room_.acquire_for(kDigestWait);
    auto permit = co_await std::move(waiting);
    if (!permit) {
        co_return false;
    }
    std::string next;
    {
        std::lock_guard lock(flight_->mu);
        ++flight_->pieces;
        if (!flight_->spare.empty()) {
            next = std::move(flight_->spare.back());
            flight_->spare.pop_back();
        }
    }
    next.clear();
    next.reserve(kPieceBytes);
    auto piece = std::make_shared<Piece>(std::exchange(gathered_, std::move(next)),
                                         std::move(*permit), flight_);
    for (std::size_t i = 0; i < updates_.size(); ++i) {
        const Update* update = &updates_[i];
        asio::post(strands_[i], [update, piece]() { (*update)(piece->bytes); });
    }
    co_return true;
}

Piece::~Piece() {
    std::lock_guard lock(flight->mu);
    flight->spare.push_back(std::move(bytes));
    --flight->pieces;
    flight->settled.notify_all();
}

}  // namespace hub::fleet::builds::publishing::digests
