/*
 * Reads GitHub's list of an installation's repositories, one page per call. request() makes the
 * query for a page, and normalise() turns the reply into records and moves the state on. A
 * repository whose push time or default branch differs from its marks in the state is queued for
 * inspection. The last page closes the pass: it emits the full list of ids, removes the marks of
 * repositories no longer listed and chooses the next phase. A refused reply leaves the state as it
 * was, because the checks come before the first change to it.
 */
#include "provider_github/repositories.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "provider_github/name.hpp"
#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github::repositories {

namespace {

// Must agree with the "100" sent as per_page in request(), because normalise() takes a page with
// fewer entries than this as the last one.
constexpr std::uint32_t kPageSize = 100;
constexpr std::uint32_t kMostPages = 1000;
constexpr std::size_t kMostListed = 100'000;
constexpr std::string_view kSubject = "repositories";

}  // namespace

source_exchange::Request request(std::uint32_t page) {
    return source_exchange::Request::get("/installation/repositories",
                                         {{"per_page", "100"}, {"page", std::to_string(page)}})
        .value();
}

std::string nul_free(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0') {
            out += c;
        }
    }
    return out;
}

// Copies the value at all depths, with NUL characters taken out of strings and of object keys.
// Numbers, booleans and nulls come back as they are.
json::Value without_nul(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::String:
            return json::Value(nul_free(*value.if_string()));
        case json::Kind::Array: {
            json::Array out;
            out.reserve(value.if_array()->size());
            for (const auto& element : *value.if_array()) {
                out.push_back(without_nul(element));
            }
            return out;
        }
        case json::Kind::Object: {
            json::Object out;
            for (const auto& member : *value.if_object()) {
                auto key = nul_free(member.key);
                auto inner = without_nul(member.value);
                // Keys that differ only by NULs become the same key here. The later value replaces
                // the earlier one, in line with the LastCounts rule used by the readers.
                if (json::Value* held = out.find(key)) {
                    *held = std::move(inner);
                } else {
                    out.insert(std::move(key), std::move(inner));
                }
            }
            return out;
        }
        default:
            return value;
    }
}

std::string pushed_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Rounds down and not towards zero, so a time before 1970 also gets a time of day that is not
    // negative: half a second before the epoch becomes 23:59:59 on 31 December 1969. Fractions of
    // a second are lost, so two pushes within one second give equal text.
    const auto whole = floor<seconds>(at);
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{whole - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

// Refuses a branch with "." or ".." as a whole piece between slashes, which a URL path would take
// as a step and not as a name. "a/../b" is refused, while "v1..2" passes. An empty branch passes
// too; to_repository() has already turned that into no branch.
bool usable_branch(std::string_view branch) {
    std::size_t start = 0;
    for (;;) {
        const auto end = branch.find('/', start);
        const auto piece = branch.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece == "." || piece == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        // After a trailing slash start equals the length, which substr still allows: the last
        // piece is then empty and the loop ends.
        start = end + 1;
    }
}

std::optional<record::Repository> to_repository(const json::Value& element) {
    // The cleaned copy has to outlive the reader built on it, and it becomes the record's original
    // only at the end, once no more fields are read.
    auto clean = without_nul(element);
    record::Reader r(clean,
                     {"id", "full_name", "html_url", "default_branch", "private", "archived",
                      "fork", "description", "pushed_at"},
                     record::Repeats::LastCounts);
    record::Repository out;
    out.id = std::to_string(r.whole("id"));
    out.full_name = r.text("full_name");
    out.html_url = r.text("html_url");
    out.default_branch = r.optional_text("default_branch");
    out.is_private = r.boolean("private");
    out.archived = r.boolean("archived");
    out.fork = r.boolean("fork");
    out.description = r.optional_text("description");
    out.pushed_at = r.optional_time("pushed_at");
    if (!r.ok()) {
        return std::nullopt;
    }
    // An empty name counts as no branch, so later code has a single case to test for an empty
    // repository.
    if (out.default_branch && out.default_branch->empty()) {
        out.default_branch.reset();
    }
    // Read from the entry as sent: a name whose NULs were removed may be
    // another repository's.
    const json::Object* sent = element.if_object();
    const json::Value* name = sent != nullptr ? sent->find("full_name") : nullptr;
    const std::string* name_text = name != nullptr ? name->if_string() : nullptr;
    // An unusable name does not reject the entry; it only sets the flag. If GitHub sends "o/r"
    // with a NUL at the end, the cleaned name is "o/r", the two differ and the name is not used.
    out.name_usable =
        name_text != nullptr && *name_text == out.full_name && name::check(out.full_name);
    out.original = std::move(clean);
    return out;
}

// Handles one page in three stages: refuse what cannot be read, compare the entries with the
// marks, then close the pass, give up at the limits or move to the next page. The new ids and
// queue entries are held in local lists until it is known which of the three endings applies.
state::Answer normalise(const source_exchange::SourceReply& reply, state::Tracked& t) {
    if (reply.status != 200) {
        return problem::refused("unexpected_status", kSubject,
                                fmt::format("GitHub answered with status {}", reply.status));
    }
    if (!reply.body) {
        return problem::refused("listing_too_large", kSubject,
                                "GitHub's list of repositories is larger than the hub reads");
    }
    const auto unreadable = [&] {
        return problem::refused("listing_unreadable", kSubject,
                                "GitHub's list of repositories could not be read");
    };
    // The entries may repeat a key (the later counts); the page itself may not.
    auto body = record::document(*reply.body, record::Repeats::LastCounts);
    if (!body) {
        return unreadable();
    }
    record::Reader listing(*body, {"total_count", "repositories"});
    const auto total = listing.optional_whole("total_count");
    const json::Value& entries = listing.value("repositories");
    if (!listing.ok() || entries.if_array() == nullptr) {
        return unreadable();
    }
    std::vector<record::Repository> read;
    read.reserve(entries.if_array()->size());
    for (const auto& element : *entries.if_array()) {
        auto one = to_repository(element);
        // One bad entry refuses the whole page. If it were skipped, its id would be missing from
        // the pass and the repository would be treated as gone at the end.
        if (!one) {
            return unreadable();
        }
        read.push_back(std::move(*one));
    }

    const state::Slice& s = t.slice();
    const std::uint32_t p = s.page;
    const std::size_t n = read.size();
    state::Answer out;
    out.records.reserve(n + 1);
    std::vector<std::string> ids;
    ids.reserve(n);
    std::vector<state::Pending> queued;
    for (auto& repo : read) {
        ids.push_back(repo.id);
        std::optional<std::string> pushed;
        if (repo.pushed_at) {
            pushed = pushed_text(*repo.pushed_at);
        }
        const auto seen = s.seen.find(repo.id);
        const auto mark = s.branches.find(repo.id);
        // Without a default branch the two agree only if no branch is marked. A repository with a
        // push mark but no branch mark, as read from a state without "branches", therefore counts
        // as changed once it has a default branch.
        const bool branch_agrees =
            repo.default_branch ? mark != s.branches.end() && mark->second == *repo.default_branch
                                : mark == s.branches.end();
        // A missing mark is not the same as a mark without a time: a repository never pushed to is
        // unchanged only if it was marked earlier with an empty push time.
        const bool unchanged = seen != s.seen.end() && seen->second == pushed && branch_agrees;
        // No marks are set here. A repository without marks whose name or branch cannot be used is
        // therefore reported again on the next pass.
        if (!unchanged) {
            if (!repo.name_usable) {
                // Named by its id: the name that cannot be used may be empty,
                // blank or anything else GitHub sent, and shows as nothing.
                out.problems.push_back(problem::problem(
                    "repository_name_unusable", fmt::format("repository {}", repo.id),
                    "the repository name cannot be used to read its files"));
            } else if (!repo.default_branch) {
                // An empty repository: nothing to inspect.
            } else if (!usable_branch(*repo.default_branch)) {
                out.problems.push_back(
                    problem::problem("branch_unusable", repo.full_name,
                                     "the default branch name cannot be used to read its files"));
            } else {
                // The id, name and branch are copied because the repository itself is moved into
                // the records just below.
                queued.push_back({repo.id, repo.full_name, *repo.default_branch, std::move(pushed),
                                  state::Step::Tree});
            }
        }
        out.records.emplace_back(std::move(repo));
    }

    // Either sign ends the pass. With a total of 250, page 3 ends it because 300 covers 250; a
    // page of 99 entries ends it whatever the total says. The product is taken in 64 bits because
    // a page number read from the state may be as large as 32 bits allow.
    const bool ended =
        (total && static_cast<std::uint64_t>(p) * kPageSize >= *total) || n < kPageSize;
    if (ended) {
        std::vector<std::string> pass = s.listed;
        pass.insert(pass.end(), ids.begin(), ids.end());
        for (auto& entry : queued) {
            t.queue(std::move(entry));
        }
        // The set holds views into pass, so pass must not grow or be moved before the last lookup.
        const std::unordered_set<std::string_view> in_pass(pass.begin(), pass.end());
        // The ids are copied out first, because unmark() erases from the very maps these loops
        // walk.
        std::vector<std::string> gone;
        for (const auto& [id, pushed] : s.seen) {
            if (!in_pass.contains(id)) {
                gone.push_back(id);
            }
        }
        for (const auto& [id, branch] : s.branches) {
            // Ids that also have a push mark were handled by the loop above; unmark() removes both
            // marks at once.
            if (!in_pass.contains(id) && !s.seen.contains(id)) {
                gone.push_back(id);
            }
        }
        for (const auto& id : gone) {
            t.unmark(id);
        }
        out.records.emplace_back(record::Listed{std::move(pass)});
        t.clear_listed();
        t.set_page(1);
        // This needs s to be a view of the tracked state and not a copy: entries queued a moment
        // ago have to show here, or the phase would become Done with work still waiting.
        t.set_phase(s.pending.empty() ? state::Phase::Done : state::Phase::Signs);
        return out;
    }
    // Tested only after the check for the end, so a list that finishes on page 1,000 still
    // succeeds. Giving up drops the ids and the queue but keeps the marks, and no Listed record is
    // sent, so no repository is taken for gone. This page's records still go out, while its own
    // problems are replaced by the one below.
    if (p >= kMostPages || s.listed.size() + n > kMostListed) {
        t.clear_listed();
        t.clear_pending();
        t.set_page(1);
        t.set_phase(state::Phase::Done);
        out.problems = {problem::problem(
            "listing_too_long", kSubject,
            "GitHub's list of repositories did not end within 1,000 pages or 100,000 "
            "repositories")};
        return out;
    }
    // The ids and queue entries go into the state because the next page may be handled in a
    // separate call that knows only the slice.
    for (auto& id : ids) {
        t.list(std::move(id));
    }
    for (auto& entry : queued) {
        t.queue(std::move(entry));
    }
    t.set_page(p + 1);
    return out;
}

// For callers that hold a plain slice: the answer carries the whole new state, and the recorded
// edits are dropped.
state::Normalised normalise(const source_exchange::SourceReply& reply, const state::Slice& slice) {
    state::Tracked t(slice);
    auto answer = normalise(reply, t);
    return {std::move(answer.records), std::move(answer.problems), t.slice().write()};
}

}  // namespace provider_github::repositories
