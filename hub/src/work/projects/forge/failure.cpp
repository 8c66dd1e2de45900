/*
 * Chooses the error code and the words a caller sees when GitHub or the hub cannot do what was
 * asked. Reads and writes take separate ways: `answered` sorts the HTTP status of a read, `unsent`
 * words a change that never left the hub, and `settled` turns the outcome of a sent change into a
 * receipt or an error. All of them draw on `words` and the shared texts, so the same cause reads
 * the same wherever it appears. An account store failure in `unsent` goes through `internal`,
 * which hands the cause on as a `LiveFault`.
 */
#include "work/projects/forge/failure.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace hub::work::projects::forge::failure {

namespace {

using api_errors::ErrorCode;
using K = LiveFailure::Kind;
namespace settled_ns = source_exchange::change::settled;
using source_exchange::change::ChangeRefusal;

// The order must follow the values of `Noun`, because `noun` uses the enumerator as the index.
constexpr std::array<std::string_view, 6> nouns = {
    "issue", "issue or pull request", "run", "workflow", "commit", "pull request",
};

constexpr std::string_view not_permitted =
    "The GitHub App is not permitted to do that. Check its permissions on GitHub.";
constexpr std::string_view issues_off = "Issues are off for this repository.";
constexpr std::string_view unusable_words = "GitHub's answer could not be used. Try again.";
constexpr std::string_view merge_refused = "GitHub refused the merge.";

// The hour and minute of an instant in UTC, "14:05" for 14:05:59.
std::string hour_and_minute(clock::Instant at) {
    using namespace std::chrono;
    // Subtracting the start of the day leaves the time since midnight, and the floor drops the
    // seconds. For 14:05:59 that is 845 minutes: 14 hours, and 845 - 840 = 5 minutes, each padded
    // to two digits.
    const auto since_midnight = floor<minutes>(at - floor<days>(at));
    const auto h = duration_cast<hours>(since_midnight);
    const auto m = since_midnight - h;
    return fmt::format("{:02}:{:02}", h.count(), m.count());
}

// The live failure behind an internal error, written to the process log.
class LiveFault final : public api_errors::Fault {
  public:
    // Keeps its own copy of the failure, so the text can be made after the caller's failure is
    // gone.
    explicit LiveFault(LiveFailure f) : failure_(f) {}
    std::string display() const override {
        return std::string(engine::sources::live::model::display(failure_));
    }

  private:
    LiveFailure failure_;
};

// CONFLICT for what the operator must mend, UNAVAILABLE for what passes.
ErrorCode code_of(const LiveFailure& f) {
    switch (f.kind) {
        case K::Limited:
        case K::Unreachable:
        case K::Unusable:
        case K::Busy:
            return ErrorCode::Unavailable;
        // Kinds not listed above, such as a paused account or a refused key, need someone to act,
        // so trying again alone does not help. A new kind lands here unless it is added to the
        // list.
        default:
            return ErrorCode::Conflict;
    }
}

}  // namespace

std::string_view noun(Noun n) {
    // There is no range check: an enumerator added to `Noun` without a word in the array would
    // read past its end.
    return nouns[static_cast<std::size_t>(n)];
}

std::string words(const LiveFailure& failure) {
    switch (failure.kind) {
        case K::NotFound:
            return "This repository is not connected: no source account holds it.";
        case K::Paused:
            return "Its account is paused. Resume it to read the repository.";
        case K::KeyRefused:
            return "GitHub refused the key. Connect the account again.";
        case K::Limited:
            // The only kind that reads `until`; the time is given in UTC, without a date.
            return fmt::format("GitHub limits requests until {}.", hour_and_minute(failure.until));
        case K::Unreachable:
            return "GitHub could not be reached. Try again.";
        case K::Unusable:
            return std::string(unusable_words);
        case K::Refused:
        case K::NoChanges:
            return "The hub does not send this request to GitHub.";
        case K::Busy:
            return "The hub is still busy with this account's requests. Try again.";
        case K::Store:
            return "The hub could not read the account.";
    }
    // Reached only by a value outside the enum, which gets the same words as a store failure.
    return "The hub could not read the account.";
}

api_errors::Result<Answered> answered(std::uint16_t status) {
    // A 404 is a result and not an error, so that the caller can choose between a null field and
    // `missing`. Statuses without a case, such as 204 or 500, count as an answer that cannot be
    // used.
    switch (status) {
        case 200:
            return Answered::Use;
        case 404:
            return Answered::Absent;
        case 403:
            return std::unexpected(api_errors::coded(not_permitted, ErrorCode::Forbidden));
        case 410:
            return std::unexpected(api_errors::coded(issues_off, ErrorCode::Conflict));
        default:
            return std::unexpected(unusable());
    }
}

api_errors::ApiError missing(std::string_view noun) {
    return api_errors::coded(
        fmt::format("GitHub has no such {}, or the App may not read it.", noun),
        ErrorCode::NotFound);
}

api_errors::ApiError unusable() {
    return api_errors::coded(unusable_words, ErrorCode::Unavailable);
}

api_errors::ApiError too_large() {
    return api_errors::coded("GitHub's answer is larger than the hub reads.",
                             ErrorCode::Unavailable);
}

api_errors::ApiError unnamed() {
    return api_errors::coded("The hub cannot read a repository with this name on GitHub.",
                             ErrorCode::Conflict);
}

api_errors::ApiError unsent(const LiveFailure& failure) {
    // Tested first, because the store is the hub's own and its failure is no refusal by GitHub;
    // `code_of` would otherwise make it a CONFLICT.
    if (failure.kind == K::Store) {
        return internal(failure);
    }
    // `words` has a text for this kind too, but it does not say whether the change was made. Here
    // nothing was sent, so the error can say so.
    if (failure.kind == K::Unreachable) {
        return api_errors::coded("GitHub could not be reached. Nothing was changed.",
                                 ErrorCode::Unavailable);
    }
    return api_errors::coded(words(failure), code_of(failure));
}

api_errors::Result<Receipt> settled(const source_exchange::change::Settled& outcome, Noun noun) {
    // The three successful outcomes come first and need no noun; from the rate limit on, each
    // branch gives an error.
    if (const auto* d = std::get_if<settled_ns::Done>(&outcome)) {
        return Receipt(*d);
    }
    if (const auto* c = std::get_if<settled_ns::Created>(&outcome)) {
        return Receipt(*c);
    }
    if (const auto* m = std::get_if<settled_ns::Merged>(&outcome)) {
        return Receipt(*m);
    }
    if (const auto* l = std::get_if<settled_ns::Limited>(&outcome)) {
        // Built as a `LiveFailure` so that a limited change and a limited read share one sentence
        // and one time format.
        return std::unexpected(
            api_errors::coded(words(LiveFailure::limited(l->until)), ErrorCode::Unavailable));
    }
    // Unlike `unsent`, this cannot promise that nothing was changed, because the request did go
    // out.
    if (std::holds_alternative<settled_ns::Unclear>(outcome)) {
        return std::unexpected(api_errors::coded(
            "GitHub did not answer. The change may have been made: look before you try again.",
            ErrorCode::Unavailable));
    }
    // Each other outcome has returned above, so only Refused is left. std::get throws on anything
    // else, so a new outcome needs its own branch before this line.
    const auto reason = std::get<settled_ns::Refused>(outcome).reason;
    // The qualified name is needed because the parameter `noun` hides the function.
    const std::string_view thing = failure::noun(noun);
    switch (reason) {
        case ChangeRefusal::Unauthorized:
            return std::unexpected(
                api_errors::coded(words(LiveFailure::of(K::KeyRefused)), ErrorCode::Conflict));
        case ChangeRefusal::Forbidden:
            return std::unexpected(api_errors::coded(not_permitted, ErrorCode::Forbidden));
        case ChangeRefusal::NotFound:
            return std::unexpected(api_errors::coded(
                fmt::format("GitHub has no such {}, or the App may not change it.", thing),
                ErrorCode::NotFound));
        case ChangeRefusal::HeadMoved:
            return std::unexpected(api_errors::coded(
                "The pull request changed since you looked. Read it again.", ErrorCode::Conflict));
        case ChangeRefusal::MergeRefused:
            return std::unexpected(api_errors::coded(merge_refused, ErrorCode::Conflict));
        case ChangeRefusal::ValueRefused:
            return std::unexpected(
                api_errors::coded("GitHub refused a value of the change. Nothing was changed.",
                                  ErrorCode::Validation));
        case ChangeRefusal::Gone: {
            // The same refusal means different things by noun: for an issue, that issues are off;
            // for a pull request, that the merge was refused. A run, a workflow or a commit keeps
            // this general sentence.
            std::string_view said = "GitHub says it is gone. Nothing was changed.";
            if (noun == Noun::Issue || noun == Noun::IssueOrPullRequest) {
                said = issues_off;
            } else if (noun == Noun::PullRequest) {
                said = merge_refused;
            }
            return std::unexpected(api_errors::coded(said, ErrorCode::Conflict));
        }
        case ChangeRefusal::WrongState:
            return std::unexpected(api_errors::coded(
                fmt::format(
                    "GitHub refused it: the {} is not in a state that allows this. Read it again.",
                    thing),
                ErrorCode::Conflict));
        case ChangeRefusal::Other:
            break;
    }
    // Takes ChangeRefusal::Other and any reason without a case above.
    return std::unexpected(api_errors::coded("GitHub refused the change. Nothing was changed.",
                                             ErrorCode::Unavailable));
}

api_errors::ApiError unread() {
    // For a change that succeeded while the read after it failed. The words say that it was made,
    // so that the caller reads again and does not repeat the change.
    return api_errors::coded(
        "GitHub made the change, but the hub could not read it back. Read it again.",
        ErrorCode::Unavailable);
}

api_errors::ApiError internal(const LiveFailure& failure) {
    return api_errors::internal(LiveFault(failure));
}

}  // namespace hub::work::projects::forge::failure
