#pragma once

// Digests of a body computed beside its reading: the pieces read are
// gathered into larger ones and each digest takes them in order on a strand
// of the blocking pool of its own, so that the TLS read and every digest run
// at once instead of one after another. At most a few pieces are held.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/semaphore.hpp"

namespace hub::fleet::builds::publishing::digests {

namespace asio = boost::asio;

// One digest's update: called with every byte of the body, in order, on
// one thread at a time (not the reader's).
using Update = std::function<void(std::string_view)>;

// The size the read's pieces are gathered to, and how many gathered pieces
// may wait for their digests: what the reader holds at most beside its own
// buffers.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kPiecesAhead = 4;
// The longest wait for a digest to take the next piece.
inline constexpr std::chrono::seconds kDigestWait{60};

// The pieces handed over that a digest has not seen yet.
struct Flight;

class Beside {
  public:
    explicit Beside(std::vector<Update> updates);
    // Waits for the pieces still with the digests: their state belongs to
    // the caller. Only a read that stopped halfway leaves any.
    ~Beside();
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // Takes the bytes; a gathered piece goes to the digests, once they hold
    // fewer than kPiecesAhead. False when no room came within kDigestWait.
    asio::awaitable<bool> add(std::string_view bytes);
    // Hands over what is gathered and waits until every digest has seen all
    // of it; false as `add`.
    asio::awaitable<bool> finish();

  private:
    asio::awaitable<bool> hand_over();

    std::vector<Update> updates_;
    std::shared_ptr<Flight> flight_;
    std::vector<asio::strand<asio::thread_pool::executor_type>> strands_;
    runtime::Semaphore room_{kPiecesAhead};
    std::string gathered_;
};

}  // namespace hub::fleet::builds::publishing::digests
