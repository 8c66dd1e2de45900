/*
 * Serves the project list, the single project, and the changes that leave out, restore or confirm
 * something, and joins them with the neighbouring areas' fields into one query and one mutation
 * part. Each read passes `gate`, takes one connection and hands its rows to `shown`, which loads
 * what the views need. Each change runs in a transaction that commits together with its trail
 * entry; the answer is then read afresh on another connection. Restores have a strict lock order,
 * account before repository, and `choose` repeats a try that could not keep it.
 */
#include "work/projects/graphql/graphql.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <optional>
#include <unordered_set>
#include <utility>

#include "config.hpp"
#include "engine/sources/live/standing.hpp"
#include "engine/sources/store.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/events/trail.hpp"
#include "graphql/ast.hpp"
#include "graphql/define.hpp"
#include "work/projects/browse.hpp"
#include "work/projects/code/graphql.hpp"
#include "work/projects/error.hpp"
#include "work/projects/graphql/trail.hpp"
#include "work/projects/history/changes.hpp"
#include "work/projects/history/graphql.hpp"
#include "work/projects/issues/changes.hpp"
#include "work/projects/issues/graphql.hpp"
#include "work/projects/page.hpp"
#include "work/projects/proposals.hpp"
#include "work/projects/pull_requests/changes.hpp"
#include "work/projects/pull_requests/graphql.hpp"
#include "work/projects/store/choices.hpp"
#include "work/projects/store/reads.hpp"
#include "work/projects/workflows/changes.hpp"
#include "work/projects/workflows/graphql.hpp"

namespace hub::work::projects::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace ast = ::graphql::ast;
namespace events = fleet::events;
namespace reads = store::reads;
namespace choices = store::choices;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

// Used both as the schema's default and as the resolver's fallback, so the two cannot drift apart.
constexpr std::int32_t default_first = 50;
// Counted in bytes, as `std::string::size` does.
constexpr std::size_t longest_slug = 120;
// A restore whose repository was left out or moved to another account
// between its two reads starts again. Accounts change only when a sync
// lists the repository elsewhere, so one more try nearly always does; this
// many and the request fails rather than run on.
constexpr int most_tries = 64;

gql::Error failed(Error e) {
    return e.into_graphql();
}

gql::Error database(pg::Error e) {
    // The path for failed statements here: the database error is wrapped in the area's own `Error`
    // first, so its conversion to GraphQL stays in one place.
    return failed(Error::database(std::move(e)));
}

// A coerced argument that may be absent or null.
const json::value* given(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<std::string> optional_text(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    // Absent, null and not a string all give none; no error is raised here because the schema has
    // already coerced the input.
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

std::optional<std::int32_t> optional_int(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (v == nullptr || !v->is_int64()) {
        return std::nullopt;
    }
    // A GraphQL Int is a signed 32-bit number, so a coerced value fits.
    return static_cast<std::int32_t>(v->get_int64());
}

browse::ProjectBrowse browse_of(const json::value* value) {
    browse::ProjectBrowse b;
    // Without a `browse` argument the defaults stand: no order, no language and no size bounds.
    // `list_projects` later reads a missing order as by name.
    if (value == nullptr || !value->is_object()) {
        return b;
    }
    const json::object& o = value->get_object();
    if (auto order = optional_text(o, "order")) {
        b.order = browse::parse_api_name(*order);
    }
    b.language = optional_text(o, "language");
    b.min_size_kib = optional_int(o, "minSizeKib");
    b.max_size_kib = optional_int(o, "maxSizeKib");
    return b;
}

// Whether a selection set names the field, directly or through its named
// and inline fragments (each fragment looked into once).
bool selects(const ast::Document& document, const ast::SelectionSet& set, std::string_view name,
             std::unordered_set<std::string_view>& spread) {
    for (const ast::Selection& s : set.selections) {
        if (const auto* f = std::get_if<ast::Field>(&s)) {
            // Looks only at this level and does not descend into a field's own selections:
            // `languages` beside `nodes` counts, `languages` inside `nodes` does not.
            if (f->name == name) {
                return true;
            }
        } else if (const auto* inline_fragment = std::get_if<ast::InlineFragment>(&s)) {
            if (selects(document, inline_fragment->selection_set, name, spread)) {
                return true;
            }
        } else if (const auto* named = std::get_if<ast::FragmentSpread>(&s)) {
            // A fragment already looked into either ended the search or did not hold the field, so
            // a second look is needless. This also ends the recursion when fragments spread each
            // other.
            if (!spread.insert(named->name).second) {
                continue;
            }
            const ast::FragmentDefinition* fragment = document.fragment(named->name);
            if (fragment != nullptr && selects(document, fragment->selection_set, name, spread)) {
                return true;
            }
        }
    }
    return false;
}

bool selects(const gql::ResolveContext& ctx, std::string_view name) {
    // One set serves all nodes: whether a fragment holds the field does not depend on the node
    // that spreads it.
    std::unordered_set<std::string_view> spread;
    // A field written several times in a query is merged into one, with a node for each place, so
    // each node's selections must be searched.
    for (const ast::Field* node : ctx.nodes()) {
        if (selects(ctx.document(), node->selection_set, name, spread)) {
            return true;
        }
    }
    return false;
}

asio::awaitable<api_errors::Result<pg::Pool>> gate(const gql::ResolveContext& ctx) {
    // The caller's standing is checked first, so a refused caller does not learn whether the
    // projects extension is on.
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto switched = co_await on(ctx);
    if (!switched) {
        co_return std::unexpected(std::move(switched.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    co_return pool->get();
}

asio::awaitable<Resolved> list_projects(const gql::ResolveContext& ctx) {
    // These fallbacks repeat the schema's defaults because a default fills in only an omitted
    // argument; an explicit null still arrives here and is read the same way.
    bool left_out = false;
    if (const json::value* v = given(ctx, "leftOut"); v != nullptr && v->is_bool()) {
        left_out = v->get_bool();
    }
    std::int32_t first = default_first;
    if (const json::value* v = given(ctx, "first"); v != nullptr && v->is_int64()) {
        first = static_cast<std::int32_t>(v->get_int64());
    }
    std::optional<std::string> after_text;
    if (const json::value* v = given(ctx, "after"); v != nullptr && v->is_string()) {
        after_text = std::string(v->get_string());
    }
    browse::ProjectBrowse options = browse_of(given(ctx, "browse"));

    // The arguments are only copied out above and are judged after the gate, so a caller who may
    // not read gets that refusal and not a list of field errors.
    auto pool = co_await gate(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }

    // Problems with `first` and `after` are gathered so that a client sees both at once; the
    // browse options are judged only when these two hold.
    std::vector<api_errors::FieldError> problems;
    auto size = page::page_size(first);
    if (!size) {
        problems.push_back(api_errors::FieldError::make(size.error().field, size.error().message));
    }
    std::optional<page::After> after;
    if (after_text) {
        auto decoded = page::decode_cursor(*after_text);
        if (!decoded) {
            problems.push_back(
                api_errors::FieldError::make(decoded.error().field, decoded.error().message));
        } else {
            after = std::move(*decoded);
        }
    }
    if (!problems.empty()) {
        co_return std::unexpected(api_errors::invalid(problems));
    }
    // Must precede the moves out of `options` below.
    if (auto valid = browse::validate(options); !valid) {
        co_return std::unexpected(api_errors::invalid(
            {api_errors::FieldError::make(valid.error().field, valid.error().message)}));
    }

    // One connection for every read of the field: the page, the languages
    // and what `shown` reads.
    auto connection = co_await pool->acquire();
    if (!connection) {
        co_return std::unexpected(database(std::move(connection.error())));
    }
    reads::PageAsk ask;
    ask.left_out = left_out;
    ask.after = std::move(after);
    // Asks for one row more than the page to learn whether another page follows, without a count.
    // With `first` 50 the limit is 51: 51 rows back mean a next page and the last is dropped, 50
    // or fewer mean the end.
    ask.limit = static_cast<std::int64_t>(*size) + 1;
    ask.order = std::string(browse::word(options.order.value_or(browse::ProjectOrder::Name)));
    ask.language = std::move(options.language);
    ask.min_size_kib = options.min_size_kib;
    ask.max_size_kib = options.max_size_kib;
    auto rows = co_await reads::page(*connection, std::move(ask));
    if (!rows) {
        co_return std::unexpected(database(std::move(rows.error())));
    }
    const bool has_next = rows->size() > *size;
    if (has_next) {
        rows->resize(*size);
    }

    std::vector<std::string> languages;
    // A statement of its own, so it runs only when the client asked for the field; otherwise the
    // list handed to the view stays empty. It takes the same `left_out` side as the page.
    if (selects(ctx, "languages")) {
        auto read = co_await reads::languages(*connection, left_out);
        if (!read) {
            co_return std::unexpected(database(std::move(read.error())));
        }
        languages = std::move(*read);
    }

    std::string origin = web_origin(ctx);
    auto made = co_await shown(*connection, std::move(origin), std::move(*rows));
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    co_return views::output(views::connection(std::move(*made), has_next, std::move(languages)));
}

asio::awaitable<Resolved> one_project(const gql::ResolveContext& ctx) {
    std::string slug;
    if (const json::value* v = given(ctx, "slug"); v != nullptr && v->is_string()) {
        slug = std::string(v->get_string());
    }
    auto pool = co_await gate(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // Such a slug is answered like one that names no project, with null, and without taking a
    // connection.
    if (slug.size() > longest_slug) {
        co_return gql::Output(nullptr);
    }
    auto connection = co_await pool->acquire();
    if (!connection) {
        co_return std::unexpected(database(std::move(connection.error())));
    }
    auto row = co_await reads::project_by_slug(*connection, std::move(slug));
    if (!row) {
        co_return std::unexpected(database(std::move(row.error())));
    }
    if (!*row) {
        co_return gql::Output(nullptr);
    }
    // `shown` works on a list, so the single row goes in as a list of one and the first view comes
    // out.
    std::vector<reads::ProjectRow> rows;
    rows.push_back(std::move(**row));
    std::string origin = web_origin(ctx);
    auto made = co_await shown(*connection, std::move(origin), std::move(rows));
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // `shown` may give no view for a row it was handed; `front` on an empty list would be
    // undefined.
    if (made->empty()) {
        co_return gql::Output(nullptr);
    }
    co_return views::output(std::move(made->front().second));
}

// The project of a changed repository, read after the commit.
asio::awaitable<api_errors::Result<views::ProjectView>> project_view(const gql::ResolveContext& ctx,
                                                                     ProjectId project) {
    // Takes the pool directly instead of passing `gate`: its caller `choose` has already made its
    // checks and committed the change.
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto connection = co_await pool->get().acquire();
    if (!connection) {
        co_return std::unexpected(database(std::move(connection.error())));
    }
    auto row = co_await reads::project_by_id(*connection, project);
    if (!row) {
        co_return std::unexpected(database(std::move(row.error())));
    }
    // Stays empty when the project no longer exists. `shown` answers an empty list with an empty
    // result, so both cases meet in the one check below.
    std::vector<reads::ProjectRow> rows;
    if (*row) {
        rows.push_back(std::move(**row));
    }
    std::string origin = web_origin(ctx);
    auto made = co_await shown(*connection, std::move(origin), std::move(rows));
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    if (made->empty()) {
        co_return std::unexpected(failed(Error{Error::NoRepository{}}));
    }
    co_return std::move(made->front().second);
}

// How one try of a leave-out or restore ended.
enum class Tried { Done, Again };

asio::awaitable<api_errors::Result<std::pair<Tried, ProjectId>>> try_choose(
    const gql::ResolveContext& ctx, events::Trail writer, RepositoryId id, bool left_out) {
    using Outcome = std::pair<Tried, ProjectId>;
    // Each try has a transaction of its own, so a try that ends in `Again` leaves nothing behind
    // for the next.
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // A restore takes the account's row first, as a sync does, so that the
    // two never wait for each other's rows.
    std::optional<SourceAccountId> made_due;
    // Leaving out makes no sync due and so needs no account row; it goes straight to locking the
    // repository.
    if (!left_out) {
        // Read without a lock, only to learn which account's row to take first. The answer may be
        // out of date by the time the repository is locked, which is why it is compared again
        // below.
        auto seen = co_await choices::chosen(*tx, id, choices::Lock::No);
        if (!seen) {
            co_return std::unexpected(database(std::move(seen.error())));
        }
        // A repository that is not left out has nothing to restore, so no sync is asked for on its
        // account.
        if (*seen && (*seen)->left_out && (*seen)->account_id) {
            const SourceAccountId account = *(*seen)->account_id;
            auto due = co_await make_due(*tx, account, writer.at());
            if (!due) {
                co_return std::unexpected(std::move(due.error()));
            }
            // Remembers whose row was taken; it stays none when the first read found nothing to
            // restore or no account.
            made_due = account;
        }
    }
    // From here the row is held until the transaction ends, so the decisions below rest on this
    // read and not on the first.
    auto locked = co_await choices::chosen(*tx, id, choices::Lock::ForUpdate);
    if (!locked) {
        co_return std::unexpected(database(std::move(locked.error())));
    }
    if (!*locked) {
        co_return std::unexpected(failed(Error{Error::NoRepository{}}));
    }
    const choices::Chosen row = **locked;
    // Already as asked: repeating a request succeeds, writes no mark and leaves no trail entry.
    // The commit keeps a sync request made above, for instance when another request restored the
    // repository between the two reads.
    if (row.left_out == left_out) {
        auto committed = co_await api_errors::commit(*tx);
        if (!committed) {
            co_return std::unexpected(std::move(committed.error()));
        }
        co_return Outcome{Tried::Done, row.project_id};
    }
    // Example: the first read saw account A and made it due, but the locked row now names B; B
    // differs from A, so the try is undone, A's sync request included. A repository without an
    // account passes, as there is no sync to ask for.
    if (!left_out && row.account_id && row.account_id != made_due) {
        // The repository was left out or moved to another account since the
        // first read: its account's row cannot be taken after the
        // repository's, so this try is undone and the next one reads again.
        auto undone = co_await tx->rollback();
        if (!undone) {
            co_return std::unexpected(database(std::move(undone.error())));
        }
        co_return Outcome{Tried::Again, row.project_id};
    }

    // None clears the mark, so a restore and a leave-out go through the same update.
    std::optional<clock::Instant> stamp;
    if (left_out) {
        stamp = writer.at();
    }
    auto marked = co_await choices::set_left_out(*tx, id, stamp);
    if (!marked) {
        co_return std::unexpected(database(std::move(marked.error())));
    }
    // Done in the same transaction as the mark, so that neither is committed without the other.
    auto restated = co_await proposals::restate(*tx, row.project_id, writer.at());
    if (!restated) {
        co_return std::unexpected(database(std::move(restated.error())));
    }
    auto slug = co_await choices::slug(*tx, row.project_id);
    if (!slug) {
        co_return std::unexpected(database(std::move(slug.error())));
    }
    events::TrailEntry entry = trail::left_out(row.project_id, *slug, id, left_out);
    // The only commit of a real change: the mark, the restated proposals, a restore's sync request
    // and the trail entry become visible together or not at all.
    auto written = co_await events::write_and_commit(std::move(writer), *tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return Outcome{Tried::Done, row.project_id};
}

asio::awaitable<Resolved> choose_field(const gql::ResolveContext& ctx, bool left_out) {
    std::string id;
    if (const json::value* v = given(ctx, "id"); v != nullptr && v->is_string()) {
        id = std::string(v->get_string());
    }
    // `choose` does not check the caller's standing itself, so this check has to stay ahead of it.
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto view = co_await choose(ctx, std::move(id), left_out);
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    co_return views::output(std::move(*view));
}

asio::awaitable<Resolved> leave_out_repository(const gql::ResolveContext& ctx) {
    co_return co_await choose_field(ctx, true);
}

asio::awaitable<Resolved> restore_repository(const gql::ResolveContext& ctx) {
    co_return co_await choose_field(ctx, false);
}

// Confirms the resource in a transaction of its own, recorded; gives its
// project.
asio::awaitable<api_errors::Result<ProjectId>> confirm_recorded(const gql::ResolveContext& ctx,
                                                                events::Trail writer,
                                                                ResourceId id) {
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // Gives the resource's project, state and kind in one read; the project id is what the caller
    // later uses to read the answer.
    auto picked = co_await choices::resource(*tx, id);
    if (!picked) {
        co_return std::unexpected(database(std::move(picked.error())));
    }
    if (!*picked) {
        co_return std::unexpected(failed(Error{Error::NoResource{}}));
    }
    const choices::Pick pick = **picked;
    // Unlike leaving out twice, confirming twice is an error, so the first confirmation's instant
    // is not overwritten and no second entry is written.
    if (pick.state == word(ResourceState::Confirmed)) {
        co_return std::unexpected(failed(Error{Error::AlreadyConfirmed{}}));
    }
    auto confirmed = co_await choices::confirm(*tx, id, writer.at());
    if (!confirmed) {
        co_return std::unexpected(database(std::move(confirmed.error())));
    }
    auto slug = co_await choices::slug(*tx, pick.project_id);
    if (!slug) {
        co_return std::unexpected(database(std::move(slug.error())));
    }
    // The trail entry needs the kind as a value, not as the stored text. A kind that cannot be
    // parsed ends here, before the commit.
    const auto kind = parse_kind(pick.kind);
    if (!kind) {
        co_return std::unexpected(failed(Error{Error::NoResource{}}));
    }
    events::TrailEntry entry = trail::confirmed(pick.project_id, *slug, id, *kind);
    // Takes the writer and the entry, and commits the confirmation with its record.
    auto written = co_await events::write_and_commit(std::move(writer), *tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return pick.project_id;
}

asio::awaitable<Resolved> confirm_project_resource(const gql::ResolveContext& ctx) {
    std::string text;
    if (const json::value* v = given(ctx, "id"); v != nullptr && v->is_string()) {
        text = std::string(v->get_string());
    }
    // The same order as in `gate`: standing, then extension. The id's form is judged only after
    // both.
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto switched = co_await on(ctx);
    if (!switched) {
        co_return std::unexpected(std::move(switched.error()));
    }
    auto id = parsed<ResourceId>(text);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    // Returns only after its transaction has committed, so the reads below see the confirmed
    // state.
    auto project = co_await confirm_recorded(ctx, std::move(*writer), *id);
    if (!project) {
        co_return std::unexpected(std::move(project.error()));
    }

    // The answer, read afresh once the transaction has given its connection back.
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto connection = co_await pool->get().acquire();
    if (!connection) {
        co_return std::unexpected(database(std::move(connection.error())));
    }
    // Two lists with the same single id, because each read takes its list by move.
    std::vector<ProjectId> for_evidence{*project};
    auto evidence = co_await reads::evidence(*connection, std::move(for_evidence));
    if (!evidence) {
        co_return std::unexpected(database(std::move(evidence.error())));
    }
    std::vector<ProjectId> for_resources{*project};
    auto resources = co_await reads::resources(*connection, std::move(for_resources));
    if (!resources) {
        co_return std::unexpected(database(std::move(resources.error())));
    }
    // The reads work by project, so all of its resources come back and the confirmed one is picked
    // out by id.
    for (const reads::ResourceRow& r : *resources) {
        if (r.id != *id) {
            continue;
        }
        auto view = views::resource(r, *evidence);
        if (!view) {
            break;
        }
        co_return views::output(std::move(*view));
    }
    // Reached when the resource was gone by the time of this read or no view could be made of it.
    // The confirmation is already committed by then, so this error does not mean that it was
    // undone.
    co_return std::unexpected(failed(Error{Error::NoResource{}}));
}

// The one list of query fields in this area: both `query_parts` and `Query::component` use it, so
// a new part is added here once.
constexpr std::array query_slots{
    schema::Slot{"ProjectsQuery", &ProjectsQuery::component},
    schema::Slot{"PullRequestsQuery", &pull_requests::graphql::Query::component},
    schema::Slot{"IssuesQuery", &issues::graphql::Query::component},
    schema::Slot{"WorkflowsQuery", &workflows::graphql::Query::component},
    schema::Slot{"HistoryQuery", &history::graphql::Query::component},
    schema::Slot{"CodeQuery", &code::graphql::Query::component},
};

// There is no entry for code, which has only a query part here.
constexpr std::array mutation_slots{
    schema::Slot{"ProjectsMutation", &ProjectsMutation::component},
    schema::Slot{"IssuesMutation", &issues::changes::Mutation::component},
    schema::Slot{"PullRequestsMutation", &pull_requests::changes::Mutation::component},
    schema::Slot{"WorkflowsMutation", &workflows::changes::Mutation::component},
    schema::Slot{"HistoryMutation", &history::changes::Mutation::component},
};

}  // namespace

std::string web_origin(const gql::ResolveContext& context) {
    // Falls back to the built-in origin when the context holds no configuration, when the pointer
    // is null, or when the configured origin is empty. The checks stand in that order because each
    // one makes the next safe to evaluate.
    if (const auto* config = context.data<std::shared_ptr<const config::Config>>();
        config != nullptr && *config != nullptr && !(*config)->github_web_origin.empty()) {
        return (*config)->github_web_origin;
    }
    return std::string(config::default_github_web_origin);
}

asio::awaitable<api_errors::Result<views::Shown>> shown(pg::Executor db, std::string web_origin,
                                                        std::vector<views::ProjectRow> rows) {
    // Spares an empty page every statement below.
    if (rows.empty()) {
        co_return views::Shown{};
    }
    std::vector<ProjectId> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) {
        ids.push_back(r.id);
    }
    views::Related related;
    related.web_origin = std::move(web_origin);

    // Each read takes its list by move, so the earlier ones get copies and the last, `evidence`,
    // takes `ids` itself. A read added after it would find the list moved from.
    std::vector<ProjectId> for_repositories = ids;
    auto repositories = co_await reads::repositories(db, std::move(for_repositories));
    if (!repositories) {
        co_return std::unexpected(database(std::move(repositories.error())));
    }
    related.repositories = std::move(*repositories);

    // Each account once, in the order first met; few per page, so a list.
    std::vector<SourceAccountId> accounts;
    for (const auto& r : related.repositories) {
        // Repositories without an account are passed over and so have no standing. Three
        // repositories on accounts A, B and A give the list A, B.
        if (r.account_id &&
            std::find(accounts.begin(), accounts.end(), *r.account_id) == accounts.end()) {
            accounts.push_back(*r.account_id);
        }
    }
    // With no account on the page the standings stay empty and their read is skipped.
    if (!accounts.empty()) {
        auto standings = co_await engine::sources::live::standing(db, std::move(accounts));
        if (!standings) {
            // This read has its own error type, not a database error, so it is turned into text
            // for the internal error instead of going through `database`.
            co_return std::unexpected(api_errors::internal(
                std::string("the account standings could not be read: ") +
                std::string(engine::sources::live::model::display(standings.error()))));
        }
        related.standings = std::move(*standings);
    }

    std::vector<ProjectId> for_resources = ids;
    auto resources = co_await reads::resources(db, std::move(for_resources));
    if (!resources) {
        co_return std::unexpected(database(std::move(resources.error())));
    }
    related.resources = std::move(*resources);
    auto evidence = co_await reads::evidence(db, std::move(ids));
    if (!evidence) {
        co_return std::unexpected(database(std::move(evidence.error())));
    }
    related.evidence = std::move(*evidence);
    // The rows keep the order in which they were handed over up to this point; pairing them with
    // what was read is left to the views.
    co_return views::projects(std::move(rows), std::move(related));
}

asio::awaitable<api_errors::Result<void>> make_due(pg::Transaction& tx, SourceAccountId account,
                                                   clock::Instant now) {
    // Runs in the caller's transaction: the request takes effect only if the caller commits and
    // vanishes if it rolls back.
    auto requested = co_await engine::sources::store::request_sync(tx, account, now);
    // An account that no longer exists has nothing to sync, so that alone counts as success and
    // lets a restore go on. Other failures are passed to the caller.
    if (!requested &&
        !std::holds_alternative<engine::sources::Error::NotFound>(requested.error().kind)) {
        co_return std::unexpected(failed(Error{Error::Sync{std::move(requested.error())}}));
    }
    co_return api_errors::Result<void>{};
}

asio::awaitable<api_errors::Result<views::ProjectView>> choose(const gql::ResolveContext& context,
                                                               std::string id, bool left_out) {
    auto switched = co_await on(context);
    if (!switched) {
        co_return std::unexpected(std::move(switched.error()));
    }
    // The id's form is judged before a writer is made or a transaction begun.
    auto repository = parsed<RepositoryId>(id);
    if (!repository) {
        co_return std::unexpected(std::move(repository.error()));
    }
    auto writer = events::Trail::from_context(context);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    for (int tries = 1;; ++tries) {
        // The writer is passed as a copy because a try uses its writer up when it commits; a moved
        // one would leave the next try without it.
        auto tried = co_await try_choose(context, *writer, *repository, left_out);
        if (!tried) {
            co_return std::unexpected(std::move(tried.error()));
        }
        if (tried->first == Tried::Done) {
            // The try's transaction is over by now, so the view shows the committed state.
            co_return co_await project_view(context, tried->second);
        }
        // Checked after the try, so exactly `most_tries` are made: when the 64th also ends in
        // `Again`, the request fails without having changed anything.
        if (tries == most_tries) {
            co_return std::unexpected(api_errors::internal(
                std::string_view("the repository kept moving between accounts")));
        }
    }
}

void ProjectsQuery::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    views::register_types(builder);
    browse::register_project_browse(builder);
    gql::Field list = gql::field(
        "projects", "ProjectConnection!",
        "By name. `leftOut` false: the projects with a repository that is not left out; true:\n"
        "the projects whose repositories are all left out.");
    // `after` and `browse` have no default, so leaving them out gives the first page in the
    // default order.
    list.args = {{"leftOut", "Boolean", json::value(false), {}},
                 {"first", "Int", json::value(default_first), {}},
                 {"after", "String", std::nullopt, {}},
                 {"browse", "ProjectBrowse", std::nullopt, {}}};
    list.resolve_async = list_projects;
    fields.push_back(std::move(list));
    gql::Field one = gql::field("project", "Project");
    // Required by the schema, so the empty slug that `one_project` starts with is only a fallback.
    one.args = {{"slug", "String!", std::nullopt, {}}};
    one.resolve_async = one_project;
    fields.push_back(std::move(one));
}

void ProjectsMutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // Called in the query component as well, so neither part depends on the other having
    // registered the shared types.
    views::register_types(builder);
    gql::Field leave = gql::field("leaveOutRepository", "Project!",
                                  "The hub does not import or read it again until it is restored.");
    leave.args = {{"id", "ID!", std::nullopt, {}}};
    // This resolver and the restore one differ only in the flag they pass to `choose_field`.
    leave.resolve_async = leave_out_repository;
    fields.push_back(std::move(leave));
    gql::Field restore = gql::field("restoreRepository", "Project!",
                                    "Its signs are read again on the next sync, which this makes "
                                    "due now.");
    restore.args = {{"id", "ID!", std::nullopt, {}}};
    restore.resolve_async = restore_repository;
    fields.push_back(std::move(restore));
    gql::Field confirm = gql::field("confirmProjectResource", "ProjectResource!",
                                    "`CONFLICT` when it is already confirmed.");
    confirm.args = {{"id", "ID!", std::nullopt, {}}};
    confirm.resolve_async = confirm_project_resource;
    fields.push_back(std::move(confirm));
}

std::span<const schema::Slot> query_parts() {
    // A view of a constant with static storage, so the span stays valid for the whole run.
    return query_slots;
}

std::span<const schema::Slot> mutation_parts() {
    return mutation_slots;
}

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // Adds the fields of all the query slots to `fields`, so the caller sees this area as a single
    // component.
    schema::merge(builder, "ProjectsQueries", query_slots, fields);
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    schema::merge(builder, "ProjectsMutations", mutation_slots, fields);
}

}  // namespace hub::work::projects::graphql
