/*
 * Inspects queued repositories one at a time, each in three requests: its file list, its
 * deployments and the history of its branch. `request` builds the call for the front entry's step,
 * and `normalise` reads the reply, returns records and problems, and moves the entry to its next
 * step or out of the queue. Progress lives only in the slice, so a run can stop after a reply and
 * go on from the stored state. Nothing here checks that a reply belongs to the front entry's step;
 * the caller must see to that.
 */
#include "provider_github/inspection.hpp"

#include <fmt/format.h>

#include <limits>

#include "provider_github/live/paging.hpp"
#include "provider_github/name.hpp"
#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"
#include "provider_github/signs.hpp"

namespace provider_github::inspection {

namespace {

using source_exchange::Request;
using state::Answer;
using state::Normalised;
using state::Slice;
using state::Step;
using state::Tracked;

// Compared as a whole with the creator's login, so a user called vercel does not match.
constexpr std::string_view kVercelBot = "vercel[bot]";

std::string unexpected(std::uint16_t status) {
    return fmt::format("GitHub answered with status {}", status);
}

// No records, one problem, and the front entry on to its history.
Answer too_large(Tracked& t, std::string_view subject, std::string_view code,
                 std::string_view word) {
    // When the file list is too large, this passes over the deployments step as well. No Signs
    // record is returned for the step that failed.
    t.set_front_step(Step::History);
    Answer out;
    out.problems.push_back(problem::problem(
        code, subject, fmt::format("the repository's {} is larger than the hub reads", word)));
    return out;
}

// A repository GitHub would not answer about: it leaves the queue without
// its marks, so that the next pass looks at it again, rather than holding up
// every later run with the same request.
Answer dropped(Tracked& t, std::string_view code, std::string_view subject,
               std::string_view message) {
    Answer out;
    out.problems.push_back(problem::problem(code, subject, message));
    t.drop_front();
    // Removing the last entry ends the phase. The test for Signs leaves a listing that is still
    // under way alone.
    if (t.slice().phase == state::Phase::Signs && t.slice().pending.empty()) {
        t.set_phase(state::Phase::Done);
    }
    return out;
}

struct TreeEntry {
    std::string path;
    std::string type;
};

// The reader remembers a field that failed, so it is asked once, after the fields are read. One
// bad field is enough to return none.
std::optional<TreeEntry> read_tree_entry(const json::Value& v) {
    record::Reader r(v, {"path", "type"});
    TreeEntry e{r.text("path"), r.text("type")};
    return r.ok() ? std::optional(std::move(e)) : std::nullopt;
}

struct Tree {
    std::vector<TreeEntry> entries;
    bool truncated = false;
};

std::optional<Tree> read_tree(const json::Value& v) {
    record::Reader r(v, {"tree", "truncated"});
    Tree t{r.list("tree", read_tree_entry), r.boolean("truncated")};
    return r.ok() ? std::optional(std::move(t)) : std::nullopt;
}

// GitHub lists directories and submodules along with files, and only a blob is a file. The views
// point into the tree's entries, which must stay in place until from_paths returns.
std::vector<record::Sign> tree_signs(const Tree& tree) {
    std::vector<std::string_view> paths;
    for (const auto& e : tree.entries) {
        if (e.type == "blob") {
            paths.push_back(e.path);
        }
    }
    return signs::from_paths(paths);
}

std::optional<std::string> read_login(const json::Value& v) {
    record::Reader r(v, {"login"});
    auto login = r.text("login");
    return r.ok() ? std::optional(std::move(login)) : std::nullopt;
}

// A deployment's creator's login, or none when it has no creator.
std::optional<std::optional<std::string>> read_deployment(const json::Value& v) {
    // Two optionals are nested here: the outer is none when the value does not read, the inner
    // when the deployment has no creator.
    record::Reader r(v, {"creator"});
    auto creator = r.optional_record("creator", read_login);
    if (!r.ok()) {
        return std::nullopt;
    }
    // Naming the full type keeps the outer optional filled even when the creator is empty, so a
    // deployment without one is not taken for unreadable.
    return std::optional<std::optional<std::string>>(std::move(creator));
}

std::optional<record::Instant> read_committer(const json::Value& v) {
    record::Reader r(v, {"date"});
    const auto at = r.time("date");
    return r.ok() ? std::optional(at) : std::nullopt;
}

std::optional<record::Instant> read_commit(const json::Value& v) {
    record::Reader r(v, {"committer"});
    const auto at = r.record("committer", read_committer);
    return r.ok() ? std::optional(at) : std::nullopt;
}

// The date sits three levels down, at commit.committer.date, with one reader for each level. It is
// the committer's date, not the author's.
std::optional<record::Instant> read_commit_entry(const json::Value& v) {
    record::Reader r(v, {"commit"});
    const auto at = r.record("commit", read_commit);
    return r.ok() ? std::optional(at) : std::nullopt;
}

// Gives none for a missing body, for one that is not a JSON document and for one that `read`
// rejects. Callers that must tell a missing body from an unreadable one test for it first. `read`
// has to return an optional, as nullopt is returned in its place.
template <class F>
auto read_body(const std::optional<std::string>& body, F read) -> decltype(read(json::Value())) {
    if (!body) {
        return std::nullopt;
    }
    auto v = record::document(*body);
    if (!v) {
        return std::nullopt;
    }
    return read(*v);
}

Answer advanced(std::vector<record::Record> records,
                std::vector<source_exchange::Problem> problems) {
    return {std::move(records), std::move(problems)};
}

// A 200 gives signs from the file paths. GitHub answers 409 for a repository with no commits,
// which is no problem to report, while 404 is. In both cases an empty Signs record goes out and
// the entry moves on; other codes drop the entry.
Answer tree_step(const source_exchange::SourceReply& reply, Tracked& t) {
    const auto p = t.slice().pending.front();
    std::vector<record::Sign> found;
    std::vector<source_exchange::Problem> problems;
    if (reply.status == 200) {
        if (!reply.body) {
            return too_large(t, p.name, "tree_too_large", "file list");
        }
        const auto tree = read_body(reply.body, read_tree);
        if (!tree) {
            return dropped(t, "tree_unreadable", p.name, "GitHub's file list could not be read");
        }
        // A truncated list is still used: the signs found in it are kept and the problem only
        // warns that some may be missing.
        if (tree->truncated) {
            problems.push_back(
                problem::problem("tree_truncated", p.name,
                                 "the repository is too large to list; some files may be missing"));
        }
        found = tree_signs(*tree);
    } else if (reply.status == 404) {
        problems.push_back(problem::problem("tree_not_found", p.name,
                                            "GitHub has no file list for the repository"));
    } else if (reply.status != 409) {
        return dropped(t, "unexpected_status", p.name, unexpected(reply.status));
    }
    t.set_front_step(Step::Deployments);
    std::vector<record::Record> records;
    records.emplace_back(record::Signs{p.id, record::Origin::Tree, std::move(found)});
    return advanced(std::move(records), std::move(problems));
}

// Works like the tree step, but 403 and 404 are both expected answers here: they are reported, and
// the repository still goes on to its history with an empty Signs record.
Answer deployments_step(const source_exchange::SourceReply& reply, Tracked& t) {
    const auto p = t.slice().pending.front();
    std::vector<record::Sign> found;
    std::vector<source_exchange::Problem> problems;
    if (reply.status == 200) {
        if (!reply.body) {
            return too_large(t, p.name, "deployments_too_large", "list of deployments");
        }
        const auto creators = read_body(
            reply.body, [](const json::Value& v) { return record::read_list(v, read_deployment); });
        if (!creators) {
            return dropped(t, "deployments_unreadable", p.name,
                           "GitHub's list of deployments could not be read");
        }
        // One match is enough, so at most one sign comes from here. Only the single page that was
        // asked for, of up to 30 deployments, is searched.
        for (const auto& creator : *creators) {
            if (creator && *creator == kVercelBot) {
                found.push_back({record::SignKind::VercelDeployment, std::nullopt});
                break;
            }
        }
    } else if (reply.status == 403 || reply.status == 404) {
        problems.push_back(problem::problem("deployments_unavailable", p.name,
                                            "GitHub did not give the list of deployments"));
    } else {
        return dropped(t, "unexpected_status", p.name, unexpected(reply.status));
    }
    t.set_front_step(Step::History);
    std::vector<record::Record> records;
    records.emplace_back(record::Signs{p.id, record::Origin::Deployments, std::move(found)});
    return advanced(std::move(records), std::move(problems));
}

// The last step, which takes the entry out of the queue on each path. The four known codes also
// mark the repository; another code drops it unmarked.
Answer history_step(const source_exchange::SourceReply& reply, Tracked& t) {
    // A copy, not a reference: the entry leaves the queue below, while its name, id and branch are
    // still needed afterwards.
    const auto p = t.slice().pending.front();
    const bool known =
        reply.status == 200 || reply.status == 409 || reply.status == 403 || reply.status == 404;
    if (!known) {
        return dropped(t, "unexpected_status", p.name, unexpected(reply.status));
    }
    // Marked before the body is read, so an unreadable history is reported as a problem but does
    // not make the next pass look at the repository again.
    t.mark(p);
    t.drop_front();
    if (t.slice().phase == state::Phase::Signs && t.slice().pending.empty()) {
        t.set_phase(state::Phase::Done);
    }
    std::vector<record::Record> records;
    std::vector<source_exchange::Problem> problems;
    record::History history{p.id, p.branch, std::nullopt, std::nullopt};
    // A repository without commits has a known count of zero and no last commit time.
    if (reply.status == 409) {
        history.commit_count = 0;
        records.emplace_back(std::move(history));
    } else if (reply.status == 200) {
        const auto commits = read_body(reply.body, [](const json::Value& v) {
            return record::read_list(v, read_commit_entry);
        });
        if (!commits) {
            problems.push_back(problem::problem(
                "history_unreadable", p.name, "GitHub's default branch history could not be read"));
        } else if (commits->empty()) {
            history.commit_count = 0;
            records.emplace_back(std::move(history));
        } else {
            // The first entry of the answer is the newest commit. The request asks for one entry,
            // so this is normally the only one.
            history.last_commit_at = commits->front();
            // Without a Link header there is no further page, and with one commit to a page that
            // means one commit in all.
            if (!reply.link) {
                history.commit_count = 1;
            } else if (const auto last = live::paging::related_page(*reply.link, "last");
                       last && *last <= static_cast<std::uint32_t>(
                                            std::numeric_limits<std::int32_t>::max())) {
                // With one commit to a page, the number of the last page is the number of commits:
                // a last page of 57 means 57 commits. If the link names no last page, or one above
                // 2147483647, the count stays empty, but the record still goes out with its time.
                history.commit_count = static_cast<std::int32_t>(*last);
            }
            records.emplace_back(std::move(history));
        }
    } else {
        problems.push_back(problem::problem("history_unavailable", p.name,
                                            "GitHub did not give the default branch history"));
    }
    return advanced(std::move(records), std::move(problems));
}

}  // namespace

// Gives none when the path is refused, and the caller then has no request to make for this entry.
std::optional<Request> request(const state::Pending& front) {
    const std::string base = "/repos/" + front.name;
    // Starts out as a refusal, so a step outside the switch also ends in none.
    std::expected<Request, source_exchange::PathRefusal> made =
        std::unexpected(source_exchange::PathRefusal::NotAPath);
    switch (front.step) {
        case Step::Tree:
            // The branch is part of the path here and has to be encoded, since a name such as
            // feature/login contains a slash. For the history it is a query parameter instead.
            made = Request::get(base + "/git/trees/" + name::encode_branch(front.branch),
                                {{"recursive", "1"}});
            break;
        case Step::Deployments:
            made = Request::get(base + "/deployments", {{"per_page", "30"}});
            break;
        case Step::History:
            // The history step counts commits by pages, so per_page must stay 1; with 2, a history
            // of 57 commits would be counted as 29.
            made = Request::get(base + "/commits", {{"sha", front.branch}, {"per_page", "1"}});
            break;
    }
    if (!made) {
        return std::nullopt;
    }
    return std::move(*made);
}

Answer normalise(const source_exchange::SourceReply& reply, Tracked& slice) {
    // The steps read the front entry without a test of their own, and front() on an empty queue is
    // undefined.
    if (slice.slice().pending.empty()) {
        return problem::refused("nothing_queued", "signs", "no repository is waiting");
    }
    switch (slice.slice().pending.front().step) {
        case Step::Tree:
            return tree_step(reply, slice);
        case Step::Deployments:
            return deployments_step(reply, slice);
        case Step::History:
            return history_step(reply, slice);
    }
    return problem::refused("nothing_queued", "signs", "no repository is waiting");
}

// Works on a tracked copy and returns the new state as JSON; the caller's slice is left as it was.
Normalised normalise(const source_exchange::SourceReply& reply, const Slice& slice) {
    Tracked t(slice);
    auto answer = normalise(reply, t);
    return {std::move(answer.records), std::move(answer.problems), t.slice().write()};
}

}  // namespace provider_github::inspection
