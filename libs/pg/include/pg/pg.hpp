#pragma once

// The asynchronous PostgreSQL client: pool, executor, transactions, typed
// values and advisory locks.

#include "pg/codec.hpp"
#include "pg/error.hpp"
#include "pg/lock.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"
#include "pg/session.hpp"
#include "pg/types.hpp"
