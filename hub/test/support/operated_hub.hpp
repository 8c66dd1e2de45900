#pragma once

// The built hub serving a migrated database of its own on a port of
// 127.0.0.1 it chose, with the operator "op" set, as the tests of what the
// serving program holds and answers start it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/migrated_database.hpp"
#include "support/program.hpp"

namespace hub::test_support {

class OperatedHub {
  public:
    static constexpr const char* operator_password = "a long enough password";
    static constexpr std::chrono::seconds start_limit{40};
    static constexpr std::chrono::seconds stop_limit{20};

    OperatedHub();
    ~OperatedHub();
    OperatedHub(const OperatedHub&) = delete;
    OperatedHub& operator=(const OperatedHub&) = delete;

    // Sets the operator and starts `binary` with `more_env` beside the
    // settings every such hub takes; a fatal failure of the test when
    // either does not work (ASSERT_NO_FATAL_FAILURE).
    void start(const std::string& binary, const std::vector<std::string>& more_env = {});

    int port() const { return port_; }
    const MigratedDatabase& database() const { return db_; }
    Running& program() { return *hub_; }

    // SIGTERM, and a hub that stops with status 0 within stop_limit.
    void expect_stops();

  private:
    MigratedDatabase db_;
    std::string folder_;  // the database URL and vault key files
    std::unique_ptr<Running> hub_;
    int port_ = -1;
};

}  // namespace hub::test_support
