/*
 * Turns the JSON arguments of the two merges into plain structs, then checks those structs. The
 * readers report no error: a missing or mistyped member takes its default, and the later checks
 * decide whether that default is acceptable. A single merge goes through `read_one` and `one`, a
 * bulk merge through `read_many` and `many`. Nothing is shared between calls.
 */
#include "work/projects/pull_requests/input.hpp"

#include <utility>

#include "ids.hpp"

namespace hub::work::projects::pull_requests::input {

namespace json = boost::json;

namespace {

std::string text_of(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A missing number, or one not held as a signed 64-bit integer, gives 0, which both checks refuse
// as below 1.
std::int64_t number_of(const json::object& o) {
    const json::value* v = o.if_contains("number");
    return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

}  // namespace

MergePullRequestInput read_one(const json::value* input) {
    MergePullRequestInput out;
    if (input == nullptr || !input->is_object()) {
        return out;
    }
    const json::object& o = input->get_object();
    out.repository = text_of(o, "repository");
    out.number = number_of(o);
    out.expected_head_sha = text_of(o, "expectedHeadSha");
    // An absent method reads as an empty text, which matches no API name, so it becomes Merge.
    out.method = views::method_named(text_of(o, "method")).value_or(views::MergeMethod::Merge);
    if (const json::value* v = o.if_contains("allowFailingChecks"); v != nullptr && v->is_bool()) {
        out.allow_failing_checks = v->get_bool();
    }
    // A JSON null leaves this unset, just as absence does.
    if (const json::value* v = o.if_contains("forkConfirmed"); v != nullptr && v->is_string()) {
        out.fork_confirmed = std::string(v->get_string());
    }
    return out;
}

std::vector<PullRequestTargetInput> read_many(const json::value* list) {
    std::vector<PullRequestTargetInput> out;
    if (list == nullptr || !list->is_array()) {
        return out;
    }
    for (const json::value& item : list->get_array()) {
        // Skipped items leave no gap, so `many` counts only the objects: a list of two objects and
        // a string has size 2 there.
        if (!item.is_object()) {
            continue;
        }
        const json::object& o = item.get_object();
        out.push_back(PullRequestTargetInput{text_of(o, "repository"), number_of(o),
                                             text_of(o, "expectedHeadSha")});
    }
    return out;
}

api_errors::Result<One> one(const MergePullRequestInput& input) {
    std::vector<api_errors::FieldError> problems;
    if (input.number < 1) {
        problems.push_back(api_errors::FieldError::make("number", "Give a number of 1 or more."));
    }
    auto sha = CommitSha::parse(input.expected_head_sha);
    if (!sha) {
        problems.push_back(api_errors::FieldError::make(
            "expectedHeadSha", "Give the head commit you saw: 40 hex digits."));
    }
    if (!problems.empty()) {
        return std::unexpected(api_errors::invalid(problems));
    }
    // A failed parse has already returned through `problems`, so `sha` holds a value here, and the
    // number is at least 1, so the cast cannot wrap.
    return One{std::move(*sha), static_cast<std::uint64_t>(input.number)};
}

api_errors::Result<std::vector<Entry>> many(const std::vector<PullRequestTargetInput>& items) {
    // Checked first because it also bounds the pairwise search below: 20 items need at most 190
    // comparisons.
    if (items.empty() || items.size() > most_entries) {
        return std::unexpected(refused("Give 1 to 20 pull requests."));
    }
    std::vector<std::pair<ids::RepositoryId, std::uint64_t>> seen;
    std::vector<Entry> out;
    out.reserve(items.size());
    for (const PullRequestTargetInput& item : items) {
        const auto id = ids::RepositoryId::parse(item.repository);
        auto sha = CommitSha::parse(item.expected_head_sha);
        if (!id || item.number < 1 || !sha) {
            return std::unexpected(
                refused("Give each pull request a repository id, a number of 1 or more and the "
                        "head commit you saw, 40 hex digits."));
        }
        const auto number = static_cast<std::uint64_t>(item.number);
        // Both parts must match, so number 7 in two different repositories is accepted.
        for (const auto& [other, n] : seen) {
            if (other == *id && n == number) {
                return std::unexpected(refused("Give each pull request once."));
            }
        }
        seen.emplace_back(*id, number);
        out.push_back(Entry{item.repository, std::move(*sha), number});
    }
    return out;
}

api_errors::ApiError refused(std::string_view sentence) {
    return api_errors::invalid({api_errors::FieldError::make("pullRequests", sentence)});
}

}  // namespace hub::work::projects::pull_requests::input
