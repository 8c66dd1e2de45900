/*
 * Builds the requests for a repository's pull requests and merge settings, and turns the replies
 * into the program's own types. A reply is first read into a raw struct that mirrors GitHub's
 * JSON; each from function reads all its fields and checks ok once at the end, so one bad field
 * discards that record. Raw::into_detail then fills in what was absent and works out the state and
 * fork flag. The list and the single pull request share that path, and the list keeps only the
 * pull part of the result.
 */
#include "provider_github/live/pulls.hpp"

#include "provider_github/record/read.hpp"

namespace provider_github::live {

// The return after the switch is reached only by a value outside the three enumerators, which is
// then treated as open.
std::string_view word(ListState state) {
    switch (state) {
        case ListState::Open:
            return "open";
        case ListState::Closed:
            return "closed";
        case ListState::All:
            return "all";
    }
    return "open";
}

std::optional<pulls::Repo> Reads<pulls::Repo>::from(const json::Value& value) {
    record::Reader f(value, {"id", "full_name"});
    pulls::Repo r{f.whole("id"), f.text("full_name")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

std::optional<pulls::Side> Reads<pulls::Side>::from(const json::Value& value) {
    record::Reader f(value, {"ref", "sha", "repo"});
    pulls::Side s;
    s.ref = f.text("ref");
    s.sha = f.text("sha");
    // GitHub sends a null repo once a fork has been deleted, so its absence is not a failure here;
    // into_detail deals with it.
    s.repo = f.optional_record("repo", Reads<pulls::Repo>::from);
    if (!f.ok()) {
        return std::nullopt;
    }
    return s;
}

std::optional<pulls::Raw> Reads<pulls::Raw>::from(const json::Value& value) {
    // Each key read below must also be listed here. The reader finds only listed keys, so a
    // forgotten one makes a required field fail and an optional one look absent, with no error.
    record::Reader f(value, {"number", "title", "state", "draft", "user", "head", "base", "labels",
                             "comments", "created_at", "updated_at", "merged_at", "html_url",
                             "body", "merged", "mergeable", "mergeable_state"});
    pulls::Raw r;
    r.number = f.whole("number");
    r.title = f.text("title");
    r.state = f.text("state");
    r.draft = f.optional_boolean("draft");
    r.user = f.optional_record("user", Reads<User>::from);
    r.head = f.record("head", Reads<pulls::Side>::from);
    r.base = f.record("base", Reads<pulls::Side>::from);
    r.labels = f.list_or_empty("labels", Reads<Label>::from);
    r.comments = f.optional_whole("comments");
    r.created_at = f.time("created_at");
    r.updated_at = f.time("updated_at");
    r.merged_at = f.optional_time("merged_at");
    r.html_url = f.text("html_url");
    r.body = f.optional_text("body");
    // The same struct is read from list entries and from single replies. List entries carry no
    // merged or mergeable fields, so these must stay optional or every list would be rejected.
    r.merged = f.optional_boolean("merged");
    r.mergeable = f.optional_boolean("mergeable");
    r.mergeable_state = f.optional_text("mergeable_state");
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

std::optional<pulls::Settings> Reads<pulls::Settings>::from(const json::Value& value) {
    record::Reader f(value,
                     {"id", "allow_merge_commit", "allow_squash_merge", "allow_rebase_merge"});
    pulls::Settings s;
    // The id is required although merge_methods_parse never uses it: a reply without one is
    // refused rather than taken as a repository with no merge methods.
    s.id = f.whole("id");
    s.allow_merge_commit = f.optional_boolean("allow_merge_commit");
    s.allow_squash_merge = f.optional_boolean("allow_squash_merge");
    s.allow_rebase_merge = f.optional_boolean("allow_rebase_merge");
    if (!f.ok()) {
        return std::nullopt;
    }
    return s;
}

namespace pulls {

namespace {

constexpr std::string_view subject = "pull requests";

// Matching ignores ASCII case, so "DIRTY" becomes "dirty" and gives Dirty. An absent word and one
// not in the table both give Unknown, so a new word from GitHub does not fail the parse.
MergeableState mergeable_of(const std::optional<std::string>& text) {
    if (!text) {
        return MergeableState::Unknown;
    }
    std::string lower = *text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    static constexpr std::pair<std::string_view, MergeableState> words[] = {
        {"clean", MergeableState::Clean},        {"unstable", MergeableState::Unstable},
        {"dirty", MergeableState::Dirty},        {"blocked", MergeableState::Blocked},
        {"behind", MergeableState::Behind},      {"draft", MergeableState::Draft},
        {"has_hooks", MergeableState::HasHooks},
    };
    for (const auto& [w, s] : words) {
        if (lower == w) {
            return s;
        }
    }
    return MergeableState::Unknown;
}

}  // namespace

// Callable only on an rvalue, because it moves the strings out of this object, which should not be
// read afterwards.
PullDetail Raw::into_detail() && {
    PullDetail d;
    PullRequest& p = d.pull;
    // GitHub reports a merged pull request as "closed", so the merge marks are tested before
    // settling on Closed. Either mark is enough: a list entry with state "closed", a merged_at
    // time and no merged flag gives Merged.
    if (state == "open") {
        p.state = PullState::Open;
    } else if (merged_at || merged.value_or(false)) {
        p.state = PullState::Merged;
    } else {
        p.state = PullState::Closed;
    }
    // A missing repository on either side counts as a fork. Head id 7 with base id 7 gives false;
    // 7 with 9, or no head repository at all, gives true.
    p.from_fork = !head.repo || !base.repo || head.repo->id != base.repo->id;
    d.mergeable_state = mergeable_of(mergeable_state);
    d.mergeable = mergeable;
    p.draft = draft.value_or(false);
    // GitHub shows the account "ghost" in place of a deleted user, so a null user gets that login.
    p.author = user ? std::move(user->login) : std::string("ghost");
    p.labels = label_names(labels);
    p.head_ref = std::move(head.ref);
    p.head_sha = std::move(head.sha);
    if (head.repo) {
        p.head_repository = std::move(head.repo->full_name);
    }
    p.base_ref = std::move(base.ref);
    p.number = number;
    p.title = std::move(title);
    p.comments = comments;
    p.html_url = std::move(html_url);
    p.body = std::move(body);
    p.created_at = created_at;
    p.updated_at = updated_at;
    p.merged_at = merged_at;
    return d;
}

std::expected<Request, Problem> list_request(std::string_view repository, ListState state,
                                             std::uint32_t page) {
    // Most recently updated first, so the first page holds the latest activity.
    return get(repository, "/pulls",
               {{"state", std::string(word(state))}, {"sort", "updated"}, {"direction", "desc"}},
               page);
}

std::expected<Request, Problem> one_request(std::string_view repository, std::uint64_t number) {
    return get(repository, "/pulls/" + std::to_string(number), {}, std::nullopt);
}

std::expected<Request, Problem> merge_methods_request(std::string_view repository) {
    // Asks for the repository's own record, whose allow_ flags merge_methods_parse reads.
    return get(repository, "", {}, std::nullopt);
}

std::expected<std::vector<PullRequest>, Problem> list_parse(const SourceReply& reply) {
    auto raws = read<std::vector<Raw>>(reply, subject);
    if (!raws) {
        return std::unexpected(std::move(raws.error()));
    }
    std::vector<PullRequest> out;
    out.reserve(raws->size());
    for (auto& r : *raws) {
        // into_detail uses up r, and only its pull is kept; the mergeable values are dropped here.
        out.push_back(std::move(std::move(r).into_detail().pull));
    }
    return out;
}

std::expected<PullDetail, Problem> one_parse(const SourceReply& reply) {
    auto raw = read<Raw>(reply, subject);
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    return std::move(*raw).into_detail();
}

// A flag that is absent or null counts as not allowed. The result may therefore be empty, which is
// still a success and not a Problem. The order is fixed as merge, squash, rebase, whatever order
// the reply has.
std::expected<std::vector<MergeMethod>, Problem> merge_methods_parse(const SourceReply& reply) {
    auto s = read<Settings>(reply, "repository");
    if (!s) {
        return std::unexpected(std::move(s.error()));
    }
    std::vector<MergeMethod> out;
    if (s->allow_merge_commit.value_or(false)) {
        out.push_back(MergeMethod::Merge);
    }
    if (s->allow_squash_merge.value_or(false)) {
        out.push_back(MergeMethod::Squash);
    }
    if (s->allow_rebase_merge.value_or(false)) {
        out.push_back(MergeMethod::Rebase);
    }
    return out;
}

}  // namespace pulls
}  // namespace provider_github::live
