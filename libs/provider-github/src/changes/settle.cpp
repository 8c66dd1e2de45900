/*
 * Decides from GitHub's reply what became of a change. Rate limits are tested first, then the
 * success codes of that kind of change, then the codes that leave the outcome open, and the rest
 * is a refusal. The order matters, since a 403 can be a limit or a refusal. A success whose body
 * is missing or does not read still counts as done, only without the number or commit it would
 * have named.
 */
#include "provider_github/changes/settle.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "provider_github/record/read.hpp"

namespace provider_github::changes::settle {

namespace {

namespace change = source_exchange::change;
namespace settled = change::settled;
using change::ChangeRefusal;
using change::ChangeReply;
using change::Instant;
using change::Settled;

// Whole numbers up to this size are exact in a double; a larger one is not passed on.
constexpr std::uint64_t largest_created = 9007199254740992ull;  // 2^53

// A 429 is a limit by itself. A 403 counts as one only with a sign of it, no requests remaining or
// a retry time; otherwise it falls through to Forbidden.
bool limited(const ChangeReply& r) {
    return r.status == 429 || (r.status == 403 && (r.remaining == 0 || r.retry_after));
}

// Takes the later of the two times GitHub may give and caps it. A retry_after of 60 with a reset
// 300 seconds away holds for 300 seconds, or for longest_limit if that is shorter.
Instant limited_until(const ChangeReply& r) {
    const Instant latest = r.at + longest_limit;
    std::optional<Instant> candidate;
    if (r.retry_after) {
        // Anything past the longest hold is held for the longest.
        const auto wait = std::min<std::uint64_t>(*r.retry_after, longest_limit.count() + 1);
        // The wait was cut before this addition, so a huge value cannot overflow the time.
        candidate = r.at + std::chrono::seconds(wait);
    }
    if (r.remaining == 0 && r.reset) {
        candidate = candidate ? std::max(*candidate, *r.reset) : *r.reset;
    }
    // A retry_after of 0 or a reset already past would mean no wait at all, so the default hold is
    // used.
    if (!candidate || *candidate <= r.at) {
        candidate = r.at + default_limit;
    }
    return std::min(*candidate, latest);
}

// Each kind accepts only its own codes, so a 200 for a new issue, which expects 201, is no success
// here and ends as Unclear.
bool succeeded(const source_exchange::Change& c, std::uint16_t status) {
    return std::visit(
        [status](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, change::SetIssueOpen> ||
                          std::is_same_v<K, change::MergePullRequest>) {
                return status == 200;
            } else if constexpr (std::is_same_v<K, change::CancelWorkflowRun>) {
                return status == 202;
            } else if constexpr (std::is_same_v<K, change::DispatchWorkflow>) {
                return status == 200 || status == 204;
            } else {
                return status == 201;
            }
        },
        c.kind);
}

// The unsigned number under `key` of the answer, when it reads.
std::optional<std::uint64_t> number_in(const std::string& body, std::string_view key) {
    auto value = record::document(body);
    if (!value) {
        return std::nullopt;
    }
    record::Reader f(*value, {key});
    const auto n = f.whole(key);
    if (!f.ok()) {
        return std::nullopt;
    }
    return n;
}

// A number that is unreadable, zero or too large does not undo the success; the result is then
// Done without a number.
Settled created(const std::string& body, std::string_view key) {
    const auto n = number_in(body, key);
    if (n && *n >= 1 && *n <= largest_created) {
        return settled::Created{*n};
    }
    return settled::Done{};
}

Settled merge(const std::string& body) {
    auto value = record::document(body);
    if (!value) {
        return settled::Done{};
    }
    record::Reader f(*value, {"merged", "sha"});
    const bool merged = f.boolean("merged");
    const auto sha = f.optional_text("sha");
    if (!f.ok()) {
        return settled::Done{};
    }
    // A success code with merged false contradicts itself, so the outcome is left open.
    if (!merged) {
        return settled::Unclear{};
    }
    if (sha) {
        if (auto commit = source_exchange::parts::CommitSha::parse(*sha)) {
            return settled::Merged{std::move(*commit)};
        }
    }
    return settled::Done{};
}

Settled success(const source_exchange::Change& c, const std::optional<std::string>& body) {
    if (!body) {
        return settled::Done{};
    }
    if (std::holds_alternative<change::CreateIssue>(c.kind)) {
        return created(*body, "number");
    }
    if (std::holds_alternative<change::AddIssueComment>(c.kind)) {
        return created(*body, "id");
    }
    if (std::holds_alternative<change::MergePullRequest>(c.kind)) {
        return merge(*body);
    }
    return settled::Done{};
}

// Codes 405, 409 and 422 mean different things for different changes. For a merge, 409 says the
// head is no longer the expected commit; for a cancellation, that the run is in the wrong state
// for it.
ChangeRefusal refusal(const source_exchange::Change& c, std::uint16_t status) {
    const bool is_merge = std::holds_alternative<change::MergePullRequest>(c.kind);
    switch (status) {
        case 401:
            return ChangeRefusal::Unauthorized;
        case 403:
            return ChangeRefusal::Forbidden;
        case 404:
            return ChangeRefusal::NotFound;
        case 405:
            return is_merge ? ChangeRefusal::MergeRefused : ChangeRefusal::Other;
        case 409:
            if (is_merge) {
                return ChangeRefusal::HeadMoved;
            }
            return std::holds_alternative<change::CancelWorkflowRun>(c.kind)
                       ? ChangeRefusal::WrongState
                       : ChangeRefusal::Other;
        case 410:
            return ChangeRefusal::Gone;
        case 422:
            return is_merge ? ChangeRefusal::MergeRefused : ChangeRefusal::ValueRefused;
        default:
            return ChangeRefusal::Other;
    }
}

}  // namespace

Settled settle(const source_exchange::Change& change, const ChangeReply& reply) {
    if (limited(reply)) {
        return settled::Limited{limited_until(reply)};
    }
    if (succeeded(change, reply.status)) {
        return success(change, reply.body);
    }
    // Such a change may have taken effect, as when a server fails after doing the work. Calling it
    // refused could lead to its being made twice.
    if ((reply.status >= 200 && reply.status <= 299) ||
        (reply.status >= 500 && reply.status <= 599)) {
        return settled::Unclear{};
    }
    return settled::Refused{refusal(change, reply.status)};
}

}  // namespace provider_github::changes::settle
