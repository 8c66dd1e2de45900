/*
 * Drives the reading of repositories as a small state machine: begin, take the next request, hand
 * back its reply, and repeat until no request is left. The List phase pages through the
 * repositories and the Signs phase inspects the queued ones. The free functions read and write the
 * stored JSON on each call, while Working holds one state across calls. Both use the same helpers
 * and so follow the same rules.
 */
#include "provider_github/intake.hpp"

#include <algorithm>

#include "provider_github/inspection.hpp"
#include "provider_github/name.hpp"
#include "provider_github/problem.hpp"
#include "provider_github/repositories.hpp"

namespace provider_github {

namespace {

using state::Phase;
using state::Slice;
using state::Tracked;

// Decides both which request goes out and which reply is accepted. None means there is nothing to
// ask: the run is done, the queue is empty, or no request can be built for the front entry.
std::optional<source_exchange::Request> awaited(const Slice& s) {
    if (s.phase == Phase::List) {
        return repositories::request(s.page);
    }
    if (s.phase == Phase::Signs && !s.pending.empty()) {
        return inspection::request(s.pending.front());
    }
    return std::nullopt;
}

// Unusable entries go first, because dropping them may empty the queue and so finish the old run.
// A new listing starts at page 1 only when nothing is left over; an unfinished run keeps its
// place.
void begin_in(Tracked& t) {
    t.drop_queued([](const state::Pending& p) {
        return !name::check(p.name) || !repositories::usable_branch(p.branch);
    });
    const Slice& s = t.slice();
    if (s.phase == Phase::Done || (s.phase == Phase::Signs && s.pending.empty())) {
        t.set_phase(Phase::List);
        t.set_page(1);
        t.clear_listed();
    }
}

state::Answer normalise_in(const source_exchange::Request& performed,
                           const source_exchange::SourceReply& reply, Tracked& t) {
    const auto waiting = awaited(t.slice());
    // The expected request is worked out again from the state and compared. If the same file list
    // reply comes in twice, the state already waits for the deployments, so the second is refused
    // and changes nothing.
    if (!waiting || *waiting != performed) {
        return problem::refused(
            "response_out_of_step", "github",
            "the response is not the answer to the request the run was waiting for");
    }
    if (t.slice().phase == Phase::List) {
        return repositories::normalise(reply, t);
    }
    return inspection::normalise(reply, t);
}

// The forgotten repository may be the one at the front. A reply still on its way for it then no
// longer matches and is refused.
void forget_in(Tracked& t, std::string_view id) {
    t.drop_queued([&](const state::Pending& p) { return p.id == id; });
    t.unmark(std::string(id));
    if (t.slice().phase == Phase::Signs && t.slice().pending.empty()) {
        t.set_phase(Phase::Done);
    }
}

}  // namespace

json::Value begin(const json::Value& stored) {
    Tracked t(Slice::read(stored));
    begin_in(t);
    return t.slice().write();
}

// Does not begin a run: a state that is done gives none until begin has been called.
std::optional<source_exchange::Request> next_request(const json::Value& stored) {
    return awaited(Slice::read(stored));
}

state::Normalised normalise(const source_exchange::Request& performed,
                            const source_exchange::SourceReply& reply, const json::Value& stored) {
    Tracked t(Slice::read(stored));
    auto answer = normalise_in(performed, reply, t);
    return {std::move(answer.records), std::move(answer.problems), t.slice().write()};
}

json::Value forget_repository(const json::Value& stored, std::string_view id) {
    Tracked t(Slice::read(stored));
    forget_in(t, id);
    return t.slice().write();
}

// Also begins the run, so users of this class need no separate begin call.
Working::Working(const json::Value& stored) : state_(Slice::read(stored)) {
    // A stored value the state does not write back as it is (unreadable, or
    // with keys the writer leaves out) is replaced whole, so that the edits
    // that follow apply to the written form.
    if (!state::same_json(state_.slice().write(), stored)) {
        state_.restate();
    }
    begin_in(state_);
}

std::optional<source_exchange::Request> Working::next_request() const {
    return awaited(state_.slice());
}

state::Answer Working::normalise(const source_exchange::Request& performed,
                                 const source_exchange::SourceReply& reply) {
    return normalise_in(performed, reply, state_);
}

void Working::forget_repository(std::string_view id) {
    forget_in(state_, id);
}

}  // namespace provider_github
