#pragma once

// The intakes' slices between the pages of a run: each stored page notes
// only the edits it made to its intake's slice, beside the account, and the
// run's ending (or, after a run that never ended, the next claim) folds them
// into the account's sync_state in page order. A run so writes its whole
// state once, not once a page.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "engine/sources/model.hpp"
#include "pg/error.hpp"
#include "pg/session.hpp"

namespace hub::engine::sources::store::slices {

// Keeps one page's edits of the slice under `slice_key`; queued on the
// page's transaction, it goes to the server with what follows.
void note(pg::Transaction& tx, SourceAccountId account, std::string_view slice_key,
          const boost::json::array& edits);

// Folds the account's kept edits into its sync_state, which `state` holds
// as last read (read here when null), and deletes them; `state` then holds
// the folded sync_state. Nothing is written when no edits are kept. A slice
// whose edits do not apply is dropped from sync_state, so that its intake
// starts afresh rather than from a state no page left. Run on the
// transaction that holds the account's row.
boost::asio::awaitable<pg::Result<void>> fold(pg::Executor db, SourceAccountId account,
                                              boost::json::value* state);

}  // namespace hub::engine::sources::store::slices
