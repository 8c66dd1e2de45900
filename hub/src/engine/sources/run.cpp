/*
 * Carries one account through a sync: claim, requests, ending. The claim commits its own
 * transaction before the first request, so the account's row is not locked by it while a provider
 * is asked. After the claim, trouble travels as a SyncEnd value instead of an error, so the ending
 * is reached whichever way the requests went. The generation taken at the claim goes along to each
 * page write and to the ending, which tells an older run from the current one.
 */
#include "engine/sources/run.hpp"

#include <string>

#include "engine/extensions/store.hpp"
#include "engine/sources/run/ending.hpp"
#include "engine/sources/run/fetch.hpp"
#include "engine/sources/run/page.hpp"
#include "engine/sources/store.hpp"
#include "engine/sources/store/runs.hpp"
#include "engine/sources/store/slices.hpp"

namespace hub::engine::sources::run {

namespace asio = boost::asio;

namespace {

// Takes the account when it is not paused and its lease is free or ran out.
const std::string& claim_sql() {
    // $1 is the account, $2 the end of the lease, $3 now. A claim at 12:00:00 sets run_until to
    // 12:10:00; another at 12:09:59 matches no row, one at 12:10:00 takes the account over. The
    // raised generation then makes the earlier run's ending match no row. RETURNING gives the
    // values after the update, so a run carries its own generation.
    static const std::string sql =
        std::string(
            "UPDATE sources.accounts SET run_generation = run_generation + 1, run_until = $2, "
            "last_started_at = $3 WHERE id = $1 AND paused_at IS NULL "
            "AND (run_until IS NULL OR run_until <= $3) RETURNING ") +
        std::string(account_columns) + ", sync_state";
    return sql;
}

struct Claim {
    store::runs::Claimed claimed;
    SyncRunId run;
};

asio::awaitable<std::expected<std::optional<Claim>, Error>> claim(Scheduling scheduling,
                                                                  SourceAccountId account,
                                                                  Trigger trigger) {
    const Instant now = scheduling.clock->now();
    auto tx = co_await scheduling.pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    const pg::Timestamp until = store::stored(now + lease);
    const pg::Timestamp at = store::stored(now);
    auto rows = co_await tx->query(claim_sql(), account, until, at);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    if (rows->size() == 0) {
        // Nothing was changed when no row matched, so the result of the rollback does not matter.
        auto undone = co_await tx->rollback();
        (void)undone;
        co_return std::optional<Claim>{};
    }
    auto read = store::read_account(rows->front());
    if (!read) {
        co_return std::unexpected(Error::database(std::move(read.error())));
    }
    auto state = rows->front().get<pg::Json>("sync_state");
    if (!state) {
        co_return std::unexpected(Error::database(std::move(state.error())));
    }
    // Pages a run stored but never folded (the hub stopped, or a newer run
    // took over) go into the slices before this run reads them.
    auto folded = co_await store::slices::fold(*tx, account, &*state);
    if (!folded) {
        co_return std::unexpected(Error::database(std::move(folded.error())));
    }
    // The state may be moved only after the fold, which works on it through a pointer.
    Claim c{store::runs::Claimed{std::move(*read), std::move(*state)}, SyncRunId::make()};
    auto started = co_await store::runs::start(*tx, c.run, account, trigger, now);
    if (!started) {
        co_return std::unexpected(Error::database(std::move(started.error())));
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(Error::database(std::move(committed.error())));
    }
    co_return std::optional<Claim>(std::move(c));
}

SyncEnd store_failed() {
    return end::Failed{SyncFailure{words::store, ErrorKind::Store, std::nullopt}};
}

// One intake's pages until it has nothing more to read (nothing returned)
// or the run ends here.
asio::awaitable<std::optional<SyncEnd>> feed(Scheduling scheduling, const Claim* claim,
                                             const Declaration* declaration, SharedIntake intake,
                                             std::uint32_t* requests) {
    const Account& account = claim->claimed.account;
    // A missing key, or a state that is no object, starts the intake from an empty object.
    boost::json::value stored = boost::json::object();
    if (const auto* state = claim->claimed.sync_state.if_object()) {
        if (const auto* slice = state->if_contains(intake->slice_key())) {
            stored = *slice;
        }
    }
    const std::unique_ptr<Working> working = intake->start(stored);
    for (;;) {
        // The counter is shared by the run's intakes: after 1500 requests by one, the next has 500
        // left. Request 2000 is still sent; the turn after it ends the run as Stopped.
        if (*requests >= request_cap) {
            co_return SyncEnd(end::Stopped{});
        }
        // Read again before each request, so an extension switched off during the run gets no
        // further page. That ends the whole run, not just this intake.
        auto on = co_await extensions::on_keys(scheduling.pool);
        if (!on) {
            co_return store_failed();
        }
        if (!on->contains(intake->extension())) {
            co_return SyncEnd(end::Stopped{});
        }
        auto request = working->next_request();
        if (!request) {
            co_return std::nullopt;
        }
        ++*requests;
        auto answer = co_await fetch::fetch(scheduling, account, declaration, *request);
        if (!answer) {
            co_return SyncEnd(end::Failed{answer.error()});
        }
        auto written =
            co_await page::write(scheduling, intake, working.get(), account.run_generation,
                                 claim->run, account.id, &*request, &*answer);
        // A SyncEnd from the write ends the run, true goes on to the next page, and false is a
        // failure: stuck when the answer had a body, too_large when it had none.
        if (auto* ended = std::get_if<SyncEnd>(&written)) {
            co_return std::move(*ended);
        }
        if (!std::get<bool>(written)) {
            const auto words = answer->body ? words::stuck : words::too_large;
            co_return SyncEnd(end::Failed{SyncFailure{words, ErrorKind::Provider, std::nullopt}});
        }
    }
}

asio::awaitable<SyncEnd> sync(Scheduling scheduling, const Claim* claim,
                              const Declaration* declaration) {
    auto on = co_await extensions::on_keys(scheduling.pool);
    if (!on) {
        co_return store_failed();
    }
    std::uint32_t requests = 0;
    // Intakes run one after another, and the first that ends the run keeps the later ones from
    // starting. Done therefore means that each intake switched on at the start had nothing more to
    // read.
    for (const auto& intake : scheduling.registry.intakes_of(claim->claimed.account.source)) {
        if (!on->contains(intake->extension())) {
            continue;
        }
        auto ended = co_await feed(scheduling, claim, declaration, intake, &requests);
        if (ended) {
            co_return std::move(*ended);
        }
    }
    co_return SyncEnd(end::Done{});
}

}  // namespace

asio::awaitable<std::expected<void, Error>> run(Scheduling scheduling, SourceAccountId account,
                                                Trigger trigger) {
    auto claimed = co_await claim(scheduling, account, trigger);
    if (!claimed) {
        co_return std::unexpected(std::move(claimed.error()));
    }
    if (!*claimed) {
        co_return std::expected<void, Error>{};
    }
    const Claim& c = **claimed;
    const Declaration* declaration = scheduling.registry.declaration(c.claimed.account.source);
    scheduling.feed.publish(account);
    // Stands when the source has no declaration. The ending still runs then and frees the lease;
    // without it the account would stay held until the lease ran out.
    SyncEnd ended =
        end::Failed{SyncFailure{words::unknown_source, ErrorKind::Provider, std::nullopt}};
    if (declaration != nullptr) {
        ended = co_await sync(scheduling, &c, declaration);
    }
    co_return co_await ending::finish(scheduling, c.claimed, c.run, declaration, std::move(ended));
}

}  // namespace hub::engine::sources::run
