#pragma once

// The library's one way into an Executor's connection, for what works on
// the connection beside its statements: session locks and answered queues.

#include "conn.hpp"
#include "pg/session.hpp"

namespace pg::detail {

struct LockAccess {
    static Conn* conn(const Executor& e) { return e.conn_; }
};

}  // namespace pg::detail
