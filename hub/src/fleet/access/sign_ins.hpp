#pragma once

// Sign-ins take turns for the password verification. A sign-in waits in
// line for one of a few turns; the line serves each class of waiters in
// the order they came: a device the hub marked at an earlier sign-in first,
// then addresses signed in from lately (until a sign-in fails from there),
// then clients (an IPv4 address, an IPv6 address's /64, a device behind
// the link) without failures, then those of a network (a /24, a /48) whose
// sign-ins failed lately, then clients that failed, which also wait longer
// with each failure. One that finds the line full of waiters served
// before it waits for a place, and one that cannot get its turn within a
// few seconds is told to try again. A sign-in without a mark whose
// client ended what it sends (a FIN after its request: one that closed
// its connection, or only its side) goes after every one whose client
// still sends, and gives way first: a person's browser and the desktop
// keep their connection open for the answer.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hub::fleet::access::sign_ins {

using Clock = std::chrono::steady_clock;
// Where a line reads the time; tests give their own.
using Now = Clock::time_point (*)();

// Sign-ins in their procedure at once. Two of them verify (each holds one
// of the two verification permits for it); the others do their database
// work meanwhile, so that the permits do not wait for it.
inline constexpr std::size_t at_once = 4;
// How long a sign-in waits for its turn before it is told to try again:
// well within the 10 s a page or the desktop waits for an answer.
inline constexpr std::chrono::seconds turn_wait{5};
// What the refusal's Retry-After says.
inline constexpr std::chrono::seconds retry_after{2};
// Sign-ins waiting for a turn, at most: per client (past it a client's next
// is told at once), one for a client that failed lately (it has one turn
// at a time, and only once its wait after the failure is over), and in all
// (past it a newcomer takes the place of the waiter that would be served
// last, when it would be served before it). In all, about a second of what
// the two permits verify: each waiter holds a connection whose whole
// request is being answered, and so many are kept well under what the
// listener keeps for such connections even when few files are allowed
// (more took the room of the operator's own connections there).
inline constexpr std::size_t waiting_per_client = 8;
inline constexpr std::size_t waiting_after_failure = 1;
inline constexpr std::size_t waiting_at_most = 64;
// Sign-ins that found the line full, none of its waiters served after
// them, and wait for a place (within their turn's wait), at most; past it
// a newcomer is told to try again at once. Each place that comes free goes
// to the first that came of those of the first class (as each stood when
// it began to wait for a place), and a newcomer of that class or one
// served after it waits behind them rather than take a place before them.
// So a sign-in that stays is served before a crowd's that came after it,
// even where the crowd ranks with it (from networks never seen) and keeps
// the line full by leaving and coming again: what a person does and such
// a crowd does not. One whose client ended what it sends does not wait
// for a place (see Line::watch_end). The per-client bounds above count
// them too. Bounded as the line is, and for the same room: with it, under
// the half of the listener's table kept for connections whose whole
// request is being answered when few files are allowed (137 of 274).
// Their order is kept by the class they came with, not ranked again, so
// that a newcomer costs the line's lock little more than before: a
// crowd's sign-ins come by the thousand a second.
inline constexpr std::size_t waiting_for_a_place = 64;
// After its n-th failure in a row a client waits min(first_delay * 2^(n-1),
// longest_delay) from that failure for its next turn; shorter than
// turn_wait, so a person who mistyped still gets a turn while nobody else
// waits.
inline constexpr std::chrono::milliseconds first_delay{250};
inline constexpr std::chrono::milliseconds longest_delay{4000};
// A client's failures are forgotten this long after its last one. At most
// this many clients' are kept, the oldest forgotten first: more than the
// failures the hub's two permits can verify in that time (a verification
// costs about 30 ms of one core).
inline constexpr std::chrono::minutes failures_forgotten{10};
inline constexpr std::size_t failures_kept = 65536;
// How long a client counts as one that signed in lately, and how many are
// kept so, the oldest forgotten first. A sign-in that fails from it ends
// that standing until one succeeds there again: whoever else shares the
// address (a NAT, a carrier's address, a /64) must not wait as the person
// who signed in there does while it guesses.
inline constexpr std::chrono::minutes signed_in_lately{15};
inline constexpr std::size_t signers_kept = 4096;
// Of the turns given while clients that signed in lately and clients
// without failures both wait, at most this many in a row go to the first:
// anyone who holds a password must not keep everyone else out by signing
// in from many addresses.
inline constexpr std::size_t lately_run = 3;
// A device mark's sign-ins that fail this many times in a row make it
// count for nothing until one of them succeeds: a crowd that took a mark
// has these few guesses ahead of everyone, then none. How many marks'
// failures are kept: a mark is only ever made by a sign-in that succeeded,
// so there are few, and they are kept as long as a mark lives.
inline constexpr std::size_t mark_failures = 3;
inline constexpr std::size_t marks_kept = 4096;
inline constexpr std::chrono::hours marks_remembered{24 * 400};

inline constexpr std::string_view kText = "Too many sign-ins at once; try again in a moment.";

// How a client is counted: by its /64 on the network, by its whole
// address behind the link socket, whose devices share one /64.
enum class Counting { Network, Address };

// The id of a device mark the hub made and still holds good.
using Mark = std::array<std::uint8_t, 16>;

// Calls `ended` once, on the sign-in's own executor, when its client has
// ended what it sends (see http::Exchange::when_ended).
using Ends = std::function<void(std::function<void()> ended)>;

// A sign-in request's Ends, as the GraphQL route hands it to the sign-in.
struct ClientEnds {
    Ends when;
};

// Who asks for a turn.
struct Asking {
    boost::asio::ip::address client;
    Counting counting = Counting::Network;
    // The caller has the operator's rights: served before everyone, never
    // refused, waits as long as it takes.
    bool exempt = false;
    // The device mark the sign-in carries: its own line ahead of everyone
    // without one, with room always, one sign-in of a mark at a time. It
    // counts for an exempt caller too (see Ticket::marked), in the
    // caller's place.
    std::optional<Mark> mark;
    // Tells the line when the client ended what it sends; absent where
    // nobody watches.
    Ends ends;
};

// How a sign-in that had its turn ended.
enum class Outcome {
    SignedIn,
    Failed,  // wrong credentials (the client's failure)
    Other,   // the hub's own failure
    // The sign-in went away (its connection gave way), in line or once its
    // turn came: a failure too, or a crowd whose connections the hub
    // displaces, or that leaves before its turn, would never be known for
    // one.
    Gone,
    // Its turn did not come in time: nobody's failure.
    Late,
};

// Where a ticket stands.
enum class State { Waiting, Turned, Refused };

class Line;

// A place in line, then the turn; leaves the line (or ends the turn, as
// Gone) when dropped.
class Ticket {
  public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    State state() const;
    // Whether it counts with its device mark (it waits, or waited, in the
    // marked line, or ahead of it as an exempt caller): a sign-in of a mark
    // whose sign-ins failed too often in a row, or one of a mark already
    // in line, does not.
    bool marked() const;
    // Ends the turn (or the wait) with `outcome`.
    void finish(Outcome outcome);

  private:
    friend class Line;
    Ticket(std::shared_ptr<Line> line, std::uint64_t id) : line_(std::move(line)), id_(id) {}

    std::shared_ptr<Line> line_;
    std::uint64_t id_ = 0;
};

class Line : public std::enable_shared_from_this<Line> {
  public:
    struct Options {
        std::size_t at_once = sign_ins::at_once;
        std::size_t per_client = waiting_per_client;
        std::size_t waiting = waiting_at_most;
        std::size_t for_a_place = waiting_for_a_place;
        Now now = &Clock::now;
    };

    static std::shared_ptr<Line> make();
    static std::shared_ptr<Line> make(Options options);

    // A place in line, given its turn at once when one is free and it is
    // first; or, when the line is full of waiters served before it, a wait
    // for a place. None when the client has as many waiting as one may, or
    // those waiting for a place are as many as may be and would all have
    // one before it.
    std::optional<Ticket> enter(const Asking& asking);

    // Calls `woken` once, outside the line's lock, when the ticket is no
    // longer waiting (its turn came or it was refused) or what it waits
    // for changed (its client failed). False when it is not waiting now.
    bool watch(const Ticket& ticket, std::function<void()> woken);

    // When the ticket could be served later than now though a turn were
    // free (its client waits after a failure); none otherwise.
    std::optional<Clock::time_point> eligible_at(const Ticket& ticket) const;

    // Has `ends` tell the line when the ticket's client ended what it
    // sends. A waiter without a mark whose client did is served after
    // every one whose client did not, and is the first to give way; one
    // that gives way so, or that waits for a place or is placed while
    // others wait for one, is refused at once and counts as its client's
    // failure, and its network counts it as one that left from the moment
    // its client ended: it may well have (a client that closed its
    // connection whole looks the same as one that closed its side).
    void watch_end(const Ticket& ticket, const Ends& ends);

    // Gives the turns that became free to give as time passed.
    void poke();

    // For the tests.
    std::size_t turned() const;
    std::size_t waiting() const;  // with a place
    std::size_t waiting_for_place() const;
    std::size_t clients() const;
    std::size_t failures_remembered() const;
    std::size_t failures_of(const boost::asio::ip::address& client, Counting counting) const;
    std::size_t network_failures_of(const boost::asio::ip::address& client,
                                    Counting counting) const;
    std::size_t mark_failures_of(const Mark& mark) const;

  private:
    friend class Ticket;
    explicit Line(Options options);

    struct Hash {
        std::size_t operator()(const boost::asio::ip::address& a) const noexcept;
        std::size_t operator()(const Mark& m) const noexcept;
    };
    using Address = boost::asio::ip::address;
    using Woken = std::vector<std::function<void()>>;

    // Kept values of clients, each forgotten `kept_for` after it was set
    // last, at most `most` of them (the oldest forgotten first).
    template <class K, class V>
    class Memory {
      public:
        Memory(std::chrono::steady_clock::duration kept_for, std::size_t most)
            : kept_for_(kept_for), most_(most) {}
        V* find(const K& a, Clock::time_point now);
        void set(const K& a, V value, Clock::time_point now);
        void erase(const K& a) { entries_.erase(a); }
        std::size_t size() const { return entries_.size(); }

      private:
        struct Entry {
            V value;
            Clock::time_point at;
        };
        void forget(Clock::time_point now);
        const Clock::duration kept_for_;
        const std::size_t most_;
        std::unordered_map<K, Entry, Hash> entries_;
        std::deque<std::pair<Clock::time_point, K>> order_;  // oldest first
    };
    struct Failures {
        std::size_t count = 0;
        Clock::time_point last{};
    };
    struct Client {
        std::size_t waiting = 0;
        std::size_t turned = 0;
    };
    // A ticket's class in line, served in this order: the first four as it
    // came (its standing), the last two as its client's and its network's
    // failures stand when it is looked at.
    enum Class : int { Exempt, Marked, Lately, Clean, Neighbour, Failed };
    static constexpr int standings = Clean + 1;
    struct Place {
        Address client;
        Address network;           // see network_of
        int standing = Clean;      // Exempt, Marked, Lately or Clean, as it came
        std::optional<Mark> mark;  // the one it carried, counted or not
        bool mark_counts = false;  // and whether it counts (see Ticket::marked)
        State state = State::Waiting;
        bool placed = true;      // has a place in line, else waits for one
        bool ended = false;      // its client ended what it sends
        int door_class = Clean;  // while it waits for a place: its class then
        std::function<void()> woken;
    };

    // Which waiter gives way when the line is full: one whose client ended
    // what it sends, then the last by class, then the one whose client
    // holds the most places, then whose network does, then the newest. A
    // newcomer ranked before it takes its place; so a client, or a network
    // of clients, that holds many places loses its last to a newcomer that
    // holds none.
    struct Rank {
        bool ended = false;
        int c = Exempt;
        std::size_t client_waiting = 0;
        std::size_t network_waiting = 0;
        std::uint64_t id = 0;
        friend auto operator<=>(const Rank&, const Rank&) = default;
    };
    int class_of(const Place& w, Clock::time_point now);
    // The waiter without a mark that gives way first, of those that signed
    // in lately alone when `lately_only`; none when none waits.
    std::optional<Rank> last_served(bool lately_only, Clock::time_point now);
    void uncount(const Address& network);

    // Under the lock.
    void leave(std::uint64_t id, Outcome outcome, Woken& woken);
    void failed(const Place& w, Clock::time_point now, bool network, Woken& woken);
    State state(std::uint64_t id) const;
    void give(Woken& woken);
    void turn(std::uint64_t id, Woken& woken);
    void refuse(std::uint64_t id, Woken& woken);
    // A waiter with a place that gave way: it waits for a place again,
    // unless as many wait for one as may (then it is refused) or its client
    // ended what it sends (see let_go).
    void step_out(std::uint64_t id, Clock::time_point now, Woken& woken);
    // Refuses a waiter whose client ended what it sends, as one that left.
    void let_go(std::uint64_t id, Clock::time_point now, Woken& woken);
    void ended(std::uint64_t id);
    // Of the waiters without a mark, the one to serve next, of those whose
    // clients ended what they send or of the others.
    std::optional<std::uint64_t> next_unmarked(bool ended, Clock::time_point now);
    // Gives the places that came free to those waiting for one.
    void admit();
    void unmark(const Place& w);
    // When a client that failed lately may have its next turn; none when
    // it may now (or never failed).
    std::optional<Clock::time_point> held_back(const Address& client, Clock::time_point now);
    static void wake(Woken& woken);

    const Options options_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::size_t turned_ = 0;
    std::size_t waiting_ = 0;
    std::size_t lately_in_a_row_ = 0;
    std::map<std::uint64_t, Place> tickets_;
    // Waiting tickets by id, which is the order they came, for each
    // standing.
    std::set<std::uint64_t> queue_[standings];
    // Waiting for a place, by the class each had when it began to wait for
    // one, then by id: Lately and Clean standings alone.
    std::set<std::pair<int, std::uint64_t>> door_;
    std::unordered_map<Address, Client, Hash> clients_;
    std::unordered_map<Address, std::size_t, Hash> networks_;  // waiting, by network
    // Marks with a sign-in in the marked line, waiting or turned.
    std::unordered_map<Mark, std::size_t, Hash> marked_;
    Memory<Address, Failures> failures_{failures_forgotten, failures_kept};
    Memory<Address, Failures> network_failures_{failures_forgotten, failures_kept};
    Memory<Mark, Failures> mark_failures_{marks_remembered, marks_kept};
    Memory<Address, bool> lately_{signed_in_lately, signers_kept};
};

// The hub's one line.
const std::shared_ptr<Line>& line();

// Waits in `line` for a turn: the ticket, turned; none when the caller is
// refused at once or its turn did not come within `wait` (an exempt
// caller waits as long as it takes). Cancelled, the wait ends and the
// place is given up.
boost::asio::awaitable<std::optional<Ticket>> take_turn(std::shared_ptr<Line> line, Asking asking,
                                                        Clock::duration wait = turn_wait);

}  // namespace hub::fleet::access::sign_ins
