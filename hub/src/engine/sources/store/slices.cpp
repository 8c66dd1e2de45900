/*
 * Keeps the edits of each page as rows of sources.slice_edits and later merges them into the
 * account's sync_state. note only queues an insert; fold reads the rows in seq order, applies them
 * to the state in memory, writes the state back and deletes the rows. The write and the delete
 * belong in one transaction, because edits that outlived a committed write would be applied a
 * second time by the next fold.
 */
#include "engine/sources/store/slices.hpp"

#include <boost/json/object.hpp>
#include <string>

#include "engine/sources/run/edits.hpp"
#include "fleet/events/process_log.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"

namespace hub::engine::sources::store::slices {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr fleet::events::process_log::Logger logger{"pelko_hub::engine::sources"};

// No seq is given here, so the table has to supply it; kKept depends on it for the page order.
constexpr std::string_view kNote =
    "INSERT INTO sources.slice_edits (account_id, slice_key, edits) VALUES ($1, $2, $3)";

constexpr std::string_view kKept =
    "SELECT slice_key, edits FROM sources.slice_edits WHERE account_id = $1 ORDER BY seq";

constexpr std::string_view kState = "SELECT sync_state FROM sources.accounts WHERE id = $1";

constexpr std::string_view kWrite = "UPDATE sources.accounts SET sync_state = $2 WHERE id = $1";

constexpr std::string_view kForget = "DELETE FROM sources.slice_edits WHERE account_id = $1";

pg::Error undecodable(std::string what) {
    return pg::Error{.kind = pg::ErrorKind::Type, .message = std::move(what)};
}

}  // namespace

void note(pg::Transaction& tx, SourceAccountId account, std::string_view slice_key,
          const bj::array& edits) {
    const std::string key(slice_key);
    const pg::Json value(edits);
    tx.queue(kNote, account, key, value);
}

asio::awaitable<pg::Result<void>> fold(pg::Executor db, SourceAccountId account, bj::value* state) {
    auto kept = co_await db.query(kKept, account);
    if (!kept) {
        co_return std::unexpected(std::move(kept.error()));
    }
    // The caller's state is left as it was, even if it is null.
    if (kept->size() == 0) {
        co_return pg::Result<void>{};
    }
    bj::value read;
    // A null pointer means the caller does not want the result, so the local value is used; a JSON
    // null is filled in for the caller.
    if (state == nullptr || state->is_null()) {
        auto rows = co_await db.query(kState, account);
        if (!rows) {
            co_return std::unexpected(std::move(rows.error()));
        }
        // Without an account row there is nothing to fold into, and the kept edits are not
        // deleted.
        if (rows->size() == 0) {
            co_return pg::Result<void>{};
        }
        auto value = rows->front().get<pg::Json>(0);
        if (!value) {
            co_return std::unexpected(std::move(value.error()));
        }
        read = std::move(*value);
        if (state == nullptr) {
            state = &read;
        } else {
            *state = std::move(read);
        }
    }
    auto* slices = state->if_object();
    if (slices == nullptr) {
        co_return std::unexpected(undecodable("the account's sync state is not an object"));
    }
    bj::object dropped;
    for (int i = 0; i < kept->size(); ++i) {
        auto row = (*kept)[i].as<std::string, pg::Json>();
        if (!row) {
            co_return std::unexpected(std::move(row.error()));
        }
        const std::string& key = std::get<0>(*row);
        const pg::Json& edits = std::get<1>(*row);
        // Later edits of a dropped slice build on a state that was never reached, so they are
        // skipped instead of being applied to an empty object.
        if (dropped.contains(key)) {
            continue;
        }
        // Looking up an unknown key inserts a null, which becomes an empty object for the first
        // edits to work on.
        bj::value& slice = (*slices)[key];
        if (slice.is_null()) {
            slice = bj::object();
        }
        const auto* operations = edits.if_array();
        if (operations == nullptr || !run::edits::apply(slice, *operations)) {
            // The reference slice is dead after this erase, so only key is used from here on.
            slices->erase(key);
            dropped[key] = true;
            logger.warn("a sync state's edits did not apply; its intake starts afresh",
                        {{"slice", key}});
        }
    }
    const pg::Json folded = *state;
    auto written = co_await db.execute(kWrite, account, folded);
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    auto forgotten = co_await db.execute(kForget, account);
    if (!forgotten) {
        co_return std::unexpected(std::move(forgotten.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace hub::engine::sources::store::slices
