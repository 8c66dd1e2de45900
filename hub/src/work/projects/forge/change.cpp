/*
 * Carries a change to GitHub from a resolver to its audit entry. `send` gathers what the change
 * needs from the request, starts `carry` as a detached task and waits on a oneshot channel for its
 * answer; `make` only adds the wording of the outcome. Inside the task the order is fixed: send
 * the change, forget the kept replies under the prefixes from `dropped`, call `record`, then
 * answer. A failed record is tried a second time, but the change itself is sent once.
 */
#include "work/projects/forge/change.hpp"

#include "engine/sources/graphql/graphql.hpp"
#include "engine/sources/live/live.hpp"
#include "engine/sources/live/write.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/trail.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "work/projects/forge/pace.hpp"
#include "work/projects/forge/trail.hpp"

namespace hub::work::projects::forge::change {

namespace asio = boost::asio;
namespace kinds = source_exchange::change;
namespace settled = source_exchange::change::settled;
namespace process_log = fleet::events::process_log;
using engine::sources::Scheduling;

namespace {

constexpr process_log::Logger logger{"pelko_hub::work::projects::forge"};

constexpr std::string_view slug_sql =
    "SELECT p.slug FROM projects.repositories r JOIN projects.projects p ON p.id = r.project_id "
    "WHERE r.id = $1";

using Answer = api_errors::Result<Settled>;

// Works for each kind of change because each has a `repository` member; a new kind without one
// does not compile here.
const source_exchange::parts::RepositoryName& repository_of(const source_exchange::Change& c) {
    return std::visit(
        [](const auto& k) -> const source_exchange::parts::RepositoryName& { return k.repository; },
        c.kind);
}

// A sent change whose record failed twice: what GitHub did is stated, the
// database's failure goes to the process log only.
api_errors::ApiError unrecorded(const Settled& outcome, Error cause) {
    if (std::holds_alternative<settled::Done>(outcome) ||
        std::holds_alternative<settled::Created>(outcome) ||
        std::holds_alternative<settled::Merged>(outcome)) {
        return api_errors::internal_stating(
            "GitHub made the change, but the hub could not record it.", std::move(cause));
    }
    if (std::holds_alternative<settled::Unclear>(outcome)) {
        return api_errors::internal_stating(
            "GitHub may have made the change, but the hub could not record it. Look before you "
            "try again.",
            std::move(cause));
    }
    // What is left is a refusal or a rate limit. GitHub made no change then, so there is nothing
    // to warn the caller about.
    return api_errors::internal(std::move(cause));
}

// The change task: it owns copies of all it uses and answers once, through
// `answer`, whether or not anyone still waits.
asio::awaitable<void> carry(Scheduling services, Target target, source_exchange::Change what,
                            fleet::events::Operator op, fleet::events::ClientAddr client,
                            bool paced, runtime::OneshotSender<Answer> answer) {
    auto sent =
        co_await engine::sources::live::write::change(services, target.account, what, paced);
    if (!sent) {
        // Nothing left the hub: nothing to forget, nothing to record.
        answer.send(std::unexpected(failure::unsent(sent.error())));
        co_return;
    }
    // This runs for every outcome GitHub's side gave, an unclear one included, because the change
    // may have taken effect. It comes before the record so that a failing database cannot leave
    // stale replies in use.
    for (const std::string& prefix : dropped(what)) {
        engine::sources::live::forget(services.transport, target.account, prefix);
    }
    // The arguments are copied, not moved, because the second try below needs them again.
    auto recorded = co_await record(services, op, client, target, what, *sent);
    if (!recorded) {
        logger.warn("the record of a change to GitHub failed; trying once more",
                    {{"function", what.function()}});
        // Only the record is repeated. The call opens a new transaction and reads the clock again,
        // so the entry carries the time of the second try.
        recorded = co_await record(services, op, client, target, what, *sent);
    }
    if (!recorded) {
        answer.send(std::unexpected(unrecorded(*sent, std::move(recorded.error()))));
        co_return;
    }
    // `sent` is moved only here, after its last use by the record and the error wording.
    answer.send(Answer(std::move(*sent)));
}

}  // namespace

std::vector<std::string> dropped(const source_exchange::Change& change) {
    const auto& name = repository_of(change);
    const std::string prefix = "/repos/" + name.owner() + "/" + name.name();
    std::vector<std::string> out;
    // Picks the paths by the kind's type at compile time. A kind not named in a branch falls to
    // the last one and drops the workflow runs, so a new kind that touches anything else needs a
    // branch of its own.
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, kinds::CreateIssue> ||
                          std::is_same_v<C, kinds::AddIssueComment> ||
                          std::is_same_v<C, kinds::SetIssueOpen>) {
                out.push_back(prefix + "/issues");
            } else if constexpr (std::is_same_v<C, kinds::MergePullRequest>) {
                // A merge reaches beyond the pull request: for owner "o" and name "n" it gives
                // "/repos/o/n/pulls", "/repos/o/n/commits", "/repos/o/n/branches" and
                // "/repos/o/n/actions/runs".
                for (const char* tail : {"/pulls", "/commits", "/branches", "/actions/runs"}) {
                    out.push_back(prefix + tail);
                }
            } else if constexpr (std::is_same_v<C, kinds::SetCommitStatus>) {
                // Narrowed to the one commit, so the kept replies of other commits stay in use.
                out.push_back(prefix + "/commits/" + c.commit.text());
            } else {
                out.push_back(prefix + "/actions/runs");
            }
        },
        change.kind);
    return out;
}

asio::awaitable<std::expected<void, Error>> record(Scheduling services, fleet::events::Operator op,
                                                   fleet::events::ClientAddr client, Target target,
                                                   source_exchange::Change change,
                                                   Settled outcome) {
    const clock::Instant at = services.clock->now();
    auto tx = co_await services.pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    // The slug is read inside the same transaction that writes the entry. No row comes back when
    // the repository or its project is gone, and the change is then left unrecorded.
    auto rows = co_await tx->query(slug_sql, target.repository);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    if (rows->size() != 1) {
        co_return std::unexpected(Error{Error::NoRepository{}});
    }
    auto slug = rows->front().get<std::string>(0);
    if (!slug) {
        co_return std::unexpected(Error::database(std::move(slug.error())));
    }
    auto entry = trail::entry(change, target.repository, *slug, outcome);
    fleet::events::Trail writer(std::move(op), client, services.bus, at);
    auto written = co_await fleet::events::Trail::write(std::move(writer), *tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(Error::database(std::move(written.error().database)));
    }
    // Nothing is stored until this commit; each return above it leaves the transaction
    // uncommitted.
    auto committed = co_await fleet::events::commit(*tx, *written);
    if (!committed) {
        co_return std::unexpected(Error::database(std::move(committed.error())));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<api_errors::Result<Settled>> send(const graphql::ResolveContext& context,
                                                  Target target, source_exchange::Change change) {
    auto executor = co_await asio::this_coro::executor;
    // Everything taken from the request is fetched before the task starts, so an error returned
    // from any of these steps means that nothing was sent to GitHub.
    auto services = engine::sources::graphql::scheduling(context, executor);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    auto paced = pace::reserve(context);
    if (!paced) {
        co_return std::unexpected(std::move(paced.error()));
    }
    auto op = api_errors::schema_dependency<fleet::events::Operator>(context);
    if (!op) {
        co_return std::unexpected(std::move(op.error()));
    }
    auto client = api_errors::schema_dependency<fleet::events::ClientAddr>(context);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    auto [sender, receiver] = runtime::oneshot<Answer>();
    // `carry` takes its parameters by value, so they live in its coroutine frame. `context` must
    // not be passed in, since the task can outlive the request. The current log span goes along so
    // that the task's log lines stay tied to it.
    auto task = process_log::in_span(
        process_log::current(), carry(std::move(*services), std::move(target), std::move(change),
                                      op->get(), client->get(), *paced, std::move(sender)));
    // Detached: the task runs to its end whatever becomes of this request.
    runtime::spawn(executor, std::move(task));
    // Fails when the sender is destroyed without a value, for instance when an exception ends the
    // task early. The outcome on GitHub is then unknown here.
    auto answered = co_await receiver.recv();
    if (!answered) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the change task ended without an answer")));
    }
    co_return std::move(*answered);
}

asio::awaitable<api_errors::Result<failure::Receipt>> make(const graphql::ResolveContext& context,
                                                           Target target,
                                                           source_exchange::Change change,
                                                           failure::Noun noun) {
    auto sent = co_await send(context, std::move(target), std::move(change));
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // Reached only for a change that was sent and recorded; the outcome may still be a refusal,
    // which becomes an error here.
    co_return failure::settled(*sent, noun);
}

}  // namespace hub::work::projects::forge::change
