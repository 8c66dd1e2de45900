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

std::optional<source_exchange::Request> awaited(const Slice& s) {
    if (s.phase == Phase::List) {
        return repositories::request(s.page);
    }
    if (s.phase == Phase::Signs && !s.pending.empty()) {
        return inspection::request(s.pending.front());
    }
    return std::nullopt;
}

}  // namespace

json::Value begin(const json::Value& stored) {
    Slice s = Slice::read(stored);
    std::erase_if(s.pending, [](const state::Pending& p) {
        return !name::check(p.name) || !repositories::usable_branch(p.branch);
    });
    if (s.phase == Phase::Done || (s.phase == Phase::Signs && s.pending.empty())) {
        s.phase = Phase::List;
        s.page = 1;
        s.listed.clear();
    }
    return s.write();
}

std::optional<source_exchange::Request> next_request(const json::Value& stored) {
    return awaited(Slice::read(stored));
}

state::Normalised normalise(const source_exchange::Request& performed,
                            const source_exchange::SourceReply& reply, const json::Value& stored) {
    const Slice s = Slice::read(stored);
    const auto waiting = awaited(s);
    if (!waiting || *waiting != performed) {
        return problem::refuse(
            s, "response_out_of_step", "github",
            "the response is not the answer to the request the run was waiting for");
    }
    if (s.phase == Phase::List) {
        return repositories::normalise(reply, s);
    }
    return inspection::normalise(reply, s);
}

json::Value forget_repository(const json::Value& stored, std::string_view id) {
    Slice s = Slice::read(stored);
    std::erase_if(s.pending, [&](const state::Pending& p) { return p.id == id; });
    s.seen.erase(std::string(id));
    s.branches.erase(std::string(id));
    if (s.phase == Phase::Signs && s.pending.empty()) {
        s.phase = Phase::Done;
    }
    return s.write();
}

}  // namespace provider_github
