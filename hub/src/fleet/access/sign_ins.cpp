#include "fleet/access/sign_ins.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "fleet/access/listen/bind.hpp"
#include "runtime/detail/wait_list.hpp"

namespace hub::fleet::access::sign_ins {

namespace asio = boost::asio;

std::size_t Line::Hash::operator()(const boost::asio::ip::address& a) const noexcept {
    if (a.is_v4()) {
        return std::hash<std::uint32_t>()(a.to_v4().to_uint());
    }
    const auto bytes = a.to_v6().to_bytes();
    std::size_t h = 1469598103934665603ull;
    for (const auto b : bytes) {
        h = (h ^ b) * 1099511628211ull;
    }
    return h;
}

std::size_t Line::Hash::operator()(const Mark& m) const noexcept {
    // The mark's id is random, and the hub made it.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) {
        h = (h << 8) | m[i];
    }
    return h;
}

template <class K, class V>
void Line::Memory<K, V>::forget(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().first >= kept_for_) {
        const auto found = entries_.find(order_.front().second);
        if (found != entries_.end() && found->second.at == order_.front().first) {
            entries_.erase(found);
        }
        order_.pop_front();
    }
}

template <class K, class V>
V* Line::Memory<K, V>::find(const K& a, Clock::time_point now) {
    forget(now);
    const auto found = entries_.find(a);
    return found == entries_.end() ? nullptr : &found->second.value;
}

template <class K, class V>
void Line::Memory<K, V>::set(const K& a, V value, Clock::time_point now) {
    forget(now);
    if (!entries_.contains(a)) {
        // Full: the one set longest ago goes.
        while (entries_.size() >= most_ && !order_.empty()) {
            const auto found = entries_.find(order_.front().second);
            if (found != entries_.end() && found->second.at == order_.front().first) {
                entries_.erase(found);
            }
            order_.pop_front();
        }
    }
    entries_[a] = Entry{std::move(value), now};
    order_.emplace_back(now, a);
    if (order_.size() > 2 * most_ + 64) {
        // Each setting left a mark in order_; keep only the live ones.
        order_.clear();
        for (const auto& [address, entry] : entries_) {
            order_.emplace_back(entry.at, address);
        }
        std::sort(order_.begin(), order_.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
    }
}

Ticket::Ticket(Ticket&& other) noexcept
    : line_(std::move(other.line_)), id_(std::exchange(other.id_, 0)) {}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        finish(Outcome::Gone);
        line_ = std::move(other.line_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Ticket::~Ticket() {
    finish(Outcome::Gone);
}

State Ticket::state() const {
    if (!line_) {
        return State::Refused;
    }
    std::lock_guard lock(line_->mutex_);
    return line_->state(id_);
}

bool Ticket::marked() const {
    if (!line_) {
        return false;
    }
    std::lock_guard lock(line_->mutex_);
    const auto found = line_->tickets_.find(id_);
    return found != line_->tickets_.end() && found->second.mark_counts;
}

void Ticket::finish(Outcome outcome) {
    if (auto line = std::move(line_)) {
        Line::Woken woken;
        {
            std::lock_guard lock(line->mutex_);
            line->leave(id_, outcome, woken);
            line->give(woken);
        }
        Line::wake(woken);
    }
}

std::shared_ptr<Line> Line::make() {
    return make(Options{});
}

std::shared_ptr<Line> Line::make(Options options) {
    return std::shared_ptr<Line>(new Line(options));
}

Line::Line(Options options) : options_(options) {}

namespace {

// The network a client's address is of, for sharing the line among
// networks as well as clients: an IPv4 address's /24, an IPv6 address's
// /48; a device behind the link is a network of its own.
boost::asio::ip::address network_of(const boost::asio::ip::address& client, Counting counting) {
    if (counting == Counting::Address) {
        return client;
    }
    if (client.is_v4()) {
        return boost::asio::ip::address_v4(client.to_v4().to_uint() & 0xffffff00u);
    }
    auto bytes = client.to_v6().to_bytes();
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

}  // namespace

int Line::class_of(const Place& w, Clock::time_point now) {
    if (w.standing != Clean) {
        return w.standing;
    }
    if (failures_.find(w.client, now) != nullptr) {
        return Failed;
    }
    return network_failures_.find(w.network, now) != nullptr ? Neighbour : Clean;
}

std::optional<Line::Rank> Line::last_served(bool lately_only, Clock::time_point now) {
    std::optional<Rank> last;
    for (const int standing : {Lately, Clean}) {
        if (lately_only && standing != Lately) {
            continue;
        }
        for (const auto at : queue_[standing]) {
            const auto& w = tickets_.at(at);
            const auto theirs = networks_.find(w.network);
            const Rank r{w.ended, class_of(w, now), clients_.at(w.client).waiting,
                         theirs == networks_.end() ? 0 : theirs->second, at};
            if (!last || *last < r) {
                last = r;
            }
        }
    }
    return last;
}

void Line::step_out(std::uint64_t id, Clock::time_point now, Woken& woken) {
    auto& w = tickets_.at(id);
    if (w.ended) {
        let_go(id, now, woken);
        return;
    }
    if (door_.size() >= options_.for_a_place) {
        refuse(id, woken);
        return;
    }
    queue_[w.standing].erase(id);
    --waiting_;
    w.placed = false;
    w.door_class = class_of(w, now);
    door_.emplace(w.door_class, id);
}

void Line::let_go(std::uint64_t id, Clock::time_point now, Woken& woken) {
    refuse(id, woken);
    // Refused, it is no longer among its client's waiters that a failure
    // wakes. Its network counted it when its client ended.
    failed(tickets_.at(id), now, false, woken);
}

void Line::ended(std::uint64_t id) {
    Woken woken;
    {
        std::lock_guard lock(mutex_);
        const auto found = tickets_.find(id);
        if (found == tickets_.end() || found->second.state != State::Waiting ||
            found->second.ended) {
            return;
        }
        auto& w = found->second;
        w.ended = true;
        // A marked or exempt sign-in keeps its place: the hub issued what
        // puts it there.
        if (w.standing != Lately && w.standing != Clean) {
            return;
        }
        // Its network counts it as one that left, from now: a crowd that
        // leaves so comes back to its networks as one that failed there.
        // A sign-in that succeeds from there, this one too if it stayed,
        // ends that.
        const auto now = options_.now();
        const auto* before = network_failures_.find(w.network, now);
        network_failures_.set(w.network, Failures{before == nullptr ? 1 : before->count + 1, now},
                              now);
        // Those waiting for a place, and a newcomer, come before it: it
        // need not wait for one, nor hold one while they wait.
        if (!w.placed || !door_.empty()) {
            let_go(id, now, woken);
            give(woken);
        }
    }
    wake(woken);
}

void Line::watch_end(const Ticket& ticket, const Ends& ends) {
    if (!ends || ticket.line_.get() != this) {
        return;
    }
    ends([weak = weak_from_this(), id = ticket.id_] {
        if (const auto line = weak.lock()) {
            line->ended(id);
        }
    });
}

void Line::admit() {
    const std::size_t lately_share = options_.waiting * lately_run / (lately_run + 1);
    while (!door_.empty() && waiting_ - queue_[Marked].size() < options_.waiting) {
        // The first that came of the first class, of those with room:
        // addresses signed in from lately only within their share.
        const bool lately_room = queue_[Lately].size() < lately_share;
        std::optional<std::pair<int, std::uint64_t>> first;
        for (const auto& at : door_) {
            if (lately_room || tickets_.at(at.second).standing != Lately) {
                first = at;
                break;
            }
        }
        if (!first) {
            return;
        }
        door_.erase(*first);
        auto& w = tickets_.at(first->second);
        w.placed = true;
        ++waiting_;
        queue_[w.standing].insert(first->second);
    }
}

std::optional<Ticket> Line::enter(const Asking& asking) {
    const auto client = asking.counting == Counting::Network
                            ? listen::bind::counted(asking.client)
                            : listen::bind::canonical(asking.client);
    const auto network = network_of(client, asking.counting);
    Woken woken;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = options_.now();
        // A mark counts while its sign-ins have not failed too often in a
        // row, for one of its sign-ins at a time; another of it at once
        // waits as the client would without it. It counts for a caller
        // signed in with the operator's rights too (who waits ahead of it
        // all the same): the address's throttle does not refuse it.
        bool marked = false;
        if (asking.mark && !marked_.contains(*asking.mark)) {
            const auto* f = mark_failures_.find(*asking.mark, now);
            marked = f == nullptr || f->count < mark_failures;
        }
        const int standing = asking.exempt                          ? Exempt
                             : marked                               ? Marked
                             : lately_.find(client, now) != nullptr ? Lately
                                                                    : Clean;
        Place place{.client = client,
                    .network = network,
                    .standing = standing,
                    .mark = asking.mark,
                    .mark_counts = marked};
        const int comes_as = class_of(place, now);
        const auto mine = clients_.find(client);
        const std::size_t holds = mine == clients_.end() ? 0 : mine->second.waiting;
        if (standing == Marked) {
            // Room always: the waiter served last gives way (to wait for a
            // place again) when the line is full. Marks are made only by
            // sign-ins that succeeded, so the marked line stays short; it
            // is bounded all the same.
            if (queue_[Marked].size() >= options_.waiting) {
                return std::nullopt;
            }
            if (waiting_ >= options_.waiting) {
                if (const auto last = last_served(false, now)) {
                    step_out(last->id, now, woken);
                }
            }
        } else if (!asking.exempt) {
            const std::size_t may_wait =
                comes_as == Failed ? waiting_after_failure : options_.per_client;
            if (holds >= may_wait) {
                return std::nullopt;
            }
            // Addresses signed in from lately hold at most their share of
            // the places, as of the turns: the rest stay for clients
            // without that standing.
            const bool lately_full =
                standing == Lately &&
                queue_[Lately].size() >= options_.waiting * lately_run / (lately_run + 1);
            const std::size_t unmarked = waiting_ - queue_[Marked].size();
            if (unmarked >= options_.waiting || lately_full) {
                const auto last = last_served(lately_full, now);
                const auto theirs = networks_.find(network);
                const Rank newcomer{false, comes_as, holds + 1,
                                    (theirs == networks_.end() ? 0 : theirs->second) + 1, next_id_};
                // One waits for a place of the newcomer's class, or of one
                // served before it: it came first, and has the place the
                // newcomer would take (the next to be admitted), where the
                // newcomer waits for one.
                const bool waited =
                    !lately_full && !door_.empty() && door_.begin()->first <= comes_as;
                if (waited && last && (last->ended || door_.begin()->first < last->c)) {
                    step_out(last->id, now, woken);
                }
                if (!waited && last && newcomer < *last) {
                    step_out(last->id, now, woken);
                } else if (door_.size() < options_.for_a_place) {
                    place.placed = false;
                } else {
                    return std::nullopt;
                }
            }
        }
        auto& c = clients_[client];
        ++c.waiting;
        id = next_id_++;
        ++networks_[network];
        if (marked) {
            ++marked_[*asking.mark];
        }
        const bool placed = place.placed;
        place.door_class = comes_as;
        tickets_.emplace(id, std::move(place));
        if (placed) {
            ++waiting_;
            queue_[standing].insert(id);
        } else {
            door_.emplace(comes_as, id);
        }
        give(woken);
    }
    wake(woken);
    return Ticket(shared_from_this(), id);
}

bool Line::watch(const Ticket& ticket, std::function<void()> woken) {
    std::lock_guard lock(mutex_);
    const auto found = tickets_.find(ticket.id_);
    if (found == tickets_.end() || found->second.state != State::Waiting) {
        return false;
    }
    found->second.woken = std::move(woken);
    return true;
}

std::optional<Clock::time_point> Line::eligible_at(const Ticket& ticket) const {
    std::lock_guard lock(mutex_);
    const auto found = tickets_.find(ticket.id_);
    if (found == tickets_.end() || found->second.state != State::Waiting ||
        found->second.standing != Clean) {
        return std::nullopt;
    }
    return const_cast<Line*>(this)->held_back(found->second.client, options_.now());
}

void Line::poke() {
    Woken woken;
    {
        std::lock_guard lock(mutex_);
        give(woken);
    }
    wake(woken);
}

std::size_t Line::turned() const {
    std::lock_guard lock(mutex_);
    return turned_;
}

std::size_t Line::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::size_t Line::waiting_for_place() const {
    std::lock_guard lock(mutex_);
    return door_.size();
}

std::size_t Line::clients() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

std::size_t Line::failures_remembered() const {
    std::lock_guard lock(mutex_);
    return failures_.size();
}

std::size_t Line::failures_of(const boost::asio::ip::address& client, Counting counting) const {
    const auto key = counting == Counting::Network ? listen::bind::counted(client)
                                                   : listen::bind::canonical(client);
    std::lock_guard lock(mutex_);
    auto* self = const_cast<Line*>(this);
    const auto* f = self->failures_.find(key, options_.now());
    return f == nullptr ? 0 : f->count;
}

std::size_t Line::network_failures_of(const boost::asio::ip::address& client,
                                      Counting counting) const {
    const auto key = counting == Counting::Network ? listen::bind::counted(client)
                                                   : listen::bind::canonical(client);
    std::lock_guard lock(mutex_);
    auto* self = const_cast<Line*>(this);
    const auto* f = self->network_failures_.find(network_of(key, counting), options_.now());
    return f == nullptr ? 0 : f->count;
}

std::size_t Line::mark_failures_of(const Mark& mark) const {
    std::lock_guard lock(mutex_);
    auto* self = const_cast<Line*>(this);
    const auto* f = self->mark_failures_.find(mark, options_.now());
    return f == nullptr ? 0 : f->count;
}

State Line::state(std::uint64_t id) const {
    const auto found = tickets_.find(id);
    return found == tickets_.end() ? State::Refused : found->second.state;
}

void Line::failed(const Place& w, Clock::time_point now, bool network, Woken& woken) {
    const auto count = [now](auto& memory, const auto& key) {
        const auto* before = memory.find(key, now);
        memory.set(key, Failures{before == nullptr ? 1 : before->count + 1, now}, now);
    };
    if (w.standing == Exempt) {
        // Its address and network are not judged by it; the mark it
        // carried is, as anyone's.
        if (w.mark) {
            count(mark_failures_, *w.mark);
        }
        return;
    }
    count(failures_, w.client);
    if (network) {
        count(network_failures_, w.network);
    }
    if (w.mark) {
        count(mark_failures_, *w.mark);
    }
    // Its client no longer counts as one that signed in lately.
    lately_.erase(w.client);
    // Its client's other waiters now wait longer, those that came as
    // signed in lately among them: they look again (a crowd from ever new
    // addresses has none).
    if (const auto theirs = clients_.find(w.client);
        theirs == clients_.end() || theirs->second.waiting == 0) {
        return;
    }
    for (auto& [id, place] : tickets_) {
        if (place.client != w.client || place.state != State::Waiting) {
            continue;
        }
        if (place.standing == Lately) {
            if (place.placed) {
                queue_[Lately].erase(id);
                queue_[Clean].insert(id);
            }
            place.standing = Clean;
        }
        if (place.woken) {
            woken.push_back(std::move(place.woken));
            place.woken = nullptr;
        }
    }
}

void Line::unmark(const Place& w) {
    if (!w.mark_counts) {
        return;
    }
    const auto found = marked_.find(*w.mark);
    if (found != marked_.end() && --found->second == 0) {
        marked_.erase(found);
    }
}

void Line::leave(std::uint64_t id, Outcome outcome, Woken& woken) {
    const auto found = tickets_.find(id);
    if (found == tickets_.end()) {
        return;
    }
    const Place w = std::move(found->second);
    tickets_.erase(found);
    auto& c = clients_[w.client];
    const auto now = options_.now();
    if (w.state == State::Waiting) {
        if (w.placed) {
            queue_[w.standing].erase(id);
            --waiting_;
        } else {
            door_.erase({w.door_class, id});
        }
        --c.waiting;
        uncount(w.network);
        unmark(w);
        // One that went before its turn counts as one that failed: else a
        // crowd that leaves in time keeps its addresses clean.
        if (outcome == Outcome::Gone || outcome == Outcome::Failed) {
            failed(w, now, true, woken);
        }
    } else if (w.state == State::Turned) {
        --c.turned;
        --turned_;
        unmark(w);
        // One whose connection the listener displaced while it was
        // verified spent its verification, and counts against its client;
        // its network (a person's, as often as a crowd's under load) counts
        // only what it chose: a wrong password, or leaving before its turn.
        if (outcome == Outcome::Failed || outcome == Outcome::Gone) {
            failed(w, now, outcome == Outcome::Failed, woken);
        } else if (outcome == Outcome::SignedIn) {
            failures_.erase(w.client);
            // Someone who holds the password signs in from there.
            network_failures_.erase(w.network);
            lately_.set(w.client, true, now);
            if (w.mark) {
                mark_failures_.erase(*w.mark);
            }
        }
    }
    if (c.waiting == 0 && c.turned == 0) {
        clients_.erase(w.client);
    }
}

std::optional<Clock::time_point> Line::held_back(const Address& client, Clock::time_point now) {
    const auto* f = failures_.find(client, now);
    if (f == nullptr || f->count == 0) {
        return std::nullopt;
    }
    const auto doublings = std::min<std::size_t>(f->count - 1, 16);
    const auto delay =
        std::min<Clock::duration>(first_delay * (std::int64_t{1} << doublings), longest_delay);
    const auto at = f->last + delay;
    return at > now ? std::optional(at) : std::nullopt;
}

void Line::turn(std::uint64_t id, Woken& woken) {
    auto& w = tickets_.at(id);
    queue_[w.standing].erase(id);
    w.state = State::Turned;
    auto& c = clients_.at(w.client);
    --c.waiting;
    ++c.turned;
    --waiting_;
    uncount(w.network);
    ++turned_;
    if (w.woken) {
        woken.push_back(std::move(w.woken));
        w.woken = nullptr;
    }
}

void Line::refuse(std::uint64_t id, Woken& woken) {
    auto& w = tickets_.at(id);
    if (w.placed) {
        queue_[w.standing].erase(id);
        --waiting_;
    } else {
        door_.erase({w.door_class, id});
    }
    w.state = State::Refused;
    auto& c = clients_.at(w.client);
    --c.waiting;
    uncount(w.network);
    unmark(w);
    if (w.woken) {
        woken.push_back(std::move(w.woken));
        w.woken = nullptr;
    }
}

std::optional<std::uint64_t> Line::next_unmarked(bool ended, Clock::time_point now) {
    // Of those that came without standing, in the order they came: the
    // first whose client and network have no failures, the first whose
    // network has, and the first whose client has that may have a turn now
    // (one turn at a time, once its wait after its last failure is over).
    // The line is short.
    std::optional<std::uint64_t> clean;
    std::optional<std::uint64_t> neighbour;
    std::optional<std::uint64_t> failed;
    for (const auto id : queue_[Clean]) {
        const auto& w = tickets_.at(id);
        if (w.ended != ended) {
            continue;
        }
        const int c = class_of(w, now);
        if (c == Clean) {
            clean = id;
            break;
        }
        if (c == Neighbour) {
            if (!neighbour) {
                neighbour = id;
            }
        } else if (!failed && clients_.at(w.client).turned == 0 && !held_back(w.client, now)) {
            failed = id;
        }
    }
    const auto other = clean ? clean : neighbour;
    std::optional<std::uint64_t> lately;
    for (const auto id : queue_[Lately]) {
        if (tickets_.at(id).ended == ended) {
            lately = id;
            break;
        }
    }
    if (lately && (!other || lately_in_a_row_ < lately_run)) {
        lately_in_a_row_ = other ? lately_in_a_row_ + 1 : 0;
        return lately;
    }
    if (other) {
        lately_in_a_row_ = 0;
        return other;
    }
    return failed;
}

void Line::give(Woken& woken) {
    const auto now = options_.now();
    admit();
    while (turned_ < options_.at_once) {
        std::optional<std::uint64_t> pick;
        if (!queue_[Exempt].empty()) {
            pick = *queue_[Exempt].begin();
        } else if (!queue_[Marked].empty()) {
            pick = *queue_[Marked].begin();
        } else {
            // Those whose clients still send first.
            pick = next_unmarked(false, now);
            if (!pick) {
                pick = next_unmarked(true, now);
            }
        }
        if (!pick) {
            break;
        }
        turn(*pick, woken);
        admit();
    }
}

void Line::uncount(const Address& network) {
    const auto found = networks_.find(network);
    if (found != networks_.end() && --found->second == 0) {
        networks_.erase(found);
    }
}

void Line::wake(Woken& woken) {
    for (auto& w : woken) {
        w();
    }
    woken.clear();
}

const std::shared_ptr<Line>& line() {
    static const std::shared_ptr<Line> the_line = Line::make();
    return the_line;
}

namespace {

// Until the ticket is woken (true) or `until` passes (false). Cancelled, it
// throws operation_aborted.
asio::awaitable<bool> woken_or_until(Line& line, const Ticket& ticket,
                                     std::optional<Clock::time_point> until) {
    using boost::system::error_code;
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto suspending = asio::async_initiate<decltype(token), void(error_code)>(
        [&line, &ticket, &until](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiter = std::make_shared<runtime::detail::Waiter>();
            waiter->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            waiter->handler =
                std::make_unique<runtime::detail::HandlerOf<decltype(handler)>>(std::move(handler));
            if (until) {
                waiter->deadline = std::make_shared<asio::steady_timer>(ex, *until);
                waiter->deadline->async_wait(asio::bind_executor(
                    ex, [w = std::weak_ptr<runtime::detail::Waiter>(waiter)](error_code ec) {
                        if (auto p = w.lock(); p && !ec) {
                            p->complete(asio::error::timed_out);
                        }
                    }));
            }
            if (slot.is_connected()) {
                slot.template emplace<runtime::detail::OnCancel>(
                    std::weak_ptr<runtime::detail::Waiter>(waiter), std::function<void()>{});
            }
            std::function<void()> woken = [waiter] { waiter->complete({}); };
            if (!line.watch(ticket, std::move(woken))) {
                waiter->complete({});
            }
        },
        token);
    auto [ec] = co_await std::move(suspending);
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (ec == asio::error::operation_aborted ||
        cancelled.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return ec != asio::error::timed_out;
}

}  // namespace

asio::awaitable<std::optional<Ticket>> take_turn(std::shared_ptr<Line> line, Asking asking,
                                                 Clock::duration wait) {
    auto entered = line->enter(asking);
    if (!entered) {
        co_return std::nullopt;
    }
    Ticket ticket = std::move(*entered);
    line->watch_end(ticket, asking.ends);
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const State state = ticket.state();
        if (state == State::Turned) {
            co_return std::optional<Ticket>(std::move(ticket));
        }
        if (state == State::Refused) {
            co_return std::nullopt;
        }
        std::optional<Clock::time_point> until;
        if (!asking.exempt) {
            if (Clock::now() >= deadline) {
                ticket.finish(Outcome::Late);
                co_return std::nullopt;
            }
            until = deadline;
        }
        if (const auto held = line->eligible_at(ticket); held && (!until || *held < *until)) {
            until = *held;
        }
        if (!co_await woken_or_until(*line, ticket, until)) {
            // Time passed: a client that waited after a failure may be
            // served now.
            line->poke();
        }
    }
}

}  // namespace hub::fleet::access::sign_ins
