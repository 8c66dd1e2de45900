#pragma once

// The named statements one connection has prepared on its server, so that a
// statement text it has run before is bound and executed without being
// parsed and planned again. Bounded: the least recently used is let go, and
// one kept past its age is prepared afresh.

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pg/plans.hpp"

namespace pg::detail {

// Whether a statement is kept prepared under a name. One without parameters
// always runs on the single plan made at its first run, which stays for as
// long as the statement is kept, however its tables grow meanwhile: such a
// read or write is run unnamed instead, planned afresh each time. Statements
// that have no plan (BEGIN, COMMIT, SET, ...) are kept, as nothing of theirs
// goes stale.
bool kept_prepared(std::string_view sql, int params);

// The clock by which every cache ages its statements: the steady clock,
// unless a test has put a clock of its own in (null puts the steady clock
// back), so that a test can move past a statement's age without waiting.
using PlanClock = std::chrono::steady_clock::time_point (*)();
void set_plan_clock(PlanClock now);

class StatementCache {
  public:
    using Clock = std::chrono::steady_clock;

    // A statement older than replan_after is prepared afresh (pg::plan_age).
    explicit StatementCache(Clock::duration replan_after = plan_age)
        : replan_after_(replan_after) {}

    // How many statements a connection keeps prepared at most (beside the
    // few let go and not yet deallocated on the server).
    static constexpr std::size_t kLimit = 256;
    // Let-go statements are deallocated on the server in batches of this
    // many, in one round trip between transactions.
    static constexpr std::size_t kCloseBatch = 8;

    // The key of a statement: its text and its parameters' declared types,
    // which decide how the server reads the parameters (and so the plan).
    // Written into a buffer that is reused, so that a look-up allocates
    // nothing once warm.
    std::string_view key(std::string_view sql, int count, const Oid* types);

    // The server-side name of a prepared statement, made most recently used;
    // null when the key has none or its statement is past its age (preparing
    // it again through add lets the old name go).
    const std::string* find(std::string_view key);

    // A fresh name for a statement about to be prepared; never reused on
    // this connection, so it cannot meet a name that is still being let go.
    const std::string& next_name();

    // Records that `name` (from next_name) was prepared for `key`; the least
    // recently used statement is let go past the limit.
    void add(std::string_view key, const std::string& name);

    // Forgets the statement of `key`. `exists` says whether the server still
    // holds it (then it is deallocated with the next batch).
    void drop(std::string_view key, bool exists);

    // Forgets the statement named `name`, whatever its key (a short search:
    // only after a failure). `exists` as for drop.
    void drop_name(const std::string& name, bool exists);

    // The server let go of every prepared statement (DISCARD ALL,
    // DEALLOCATE ALL): nothing is left to deallocate either.
    void clear();

    // The names to deallocate, once there are enough of them to be worth a
    // round trip; `all` takes every pending one. Taken names are forgotten.
    std::vector<std::string> take_closing(bool all = false);

    // Whether take_closing would give names now.
    bool closing_due() const { return closing_.size() >= kCloseBatch; }

    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string key;
        std::string name;
        Clock::time_point prepared_at;
    };
    Clock::duration replan_after_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of keys
    std::vector<std::string> closing_;
    std::string key_buffer_;
    std::string name_;
    std::uint64_t counter_ = 0;
};

}  // namespace pg::detail
