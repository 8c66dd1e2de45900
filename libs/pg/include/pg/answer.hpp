#pragma once

// Statements queued on a transaction whose answers are kept: reads that
// decide nothing before the next call go out with it, in one round trip,
// and are read afterwards.

#include <memory>
#include <string_view>

#include "pg/error.hpp"
#include "pg/rows.hpp"
#include "pg/session.hpp"

namespace pg {

// What a statement queued with queue_answered gave: its rows, or its error,
// once the call that sent it has returned. A statement the server skipped
// because one before it in the same round trip failed gives that failure;
// one never answered (its transaction ended before it went out, or the
// connection failed) gives a Closed error.
class Answer {
  public:
    explicit Answer(std::shared_ptr<Result<Rows>> slot) : slot_(std::move(slot)) {}

    // The answer, moved out: taken once.
    Result<Rows> take() { return std::move(*slot_); }

  private:
    std::shared_ptr<Result<Rows>> slot_;
};

namespace detail {
// Queues the statement on the transaction's connection (Transaction::queue),
// its answer to go to `slot`.
void queue_answered(const Transaction& tx, std::string_view sql, ParamView params,
                    std::shared_ptr<Result<Rows>> slot);
}  // namespace detail

// As Transaction::queue, keeping the statement's answer.
template <class... A>
Answer queue_answered(Transaction& tx, std::string_view sql, const A&... args) {
    auto slot = std::make_shared<Result<Rows>>(std::unexpected(Error{
        .kind = ErrorKind::Closed,
        .message = "the statement was not answered: its transaction or connection ended first"}));
    if (!tx.finished()) {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        detail::queue_answered(tx, sql, p.view(), slot);
    }
    return Answer(std::move(slot));
}

}  // namespace pg
