/*
 * Queues a statement on the transaction's connection to go out later; without a connection, `slot`
 * stays as it was.
 */
#include "pg/answer.hpp"

#include "conn.hpp"
#include "executor_access.hpp"

namespace pg::detail {

void queue_answered(const Transaction& tx, std::string_view sql, ParamView params,
                    std::shared_ptr<Result<Rows>> slot) {
    if (Conn* c = LockAccess::conn(tx)) {
        c->queue(sql, params, false, std::move(slot));
    }
}

}  // namespace pg::detail
