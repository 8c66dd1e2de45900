#pragma once

// A test database holding the access area's first migration (the runtime
// group) and the event log's migrations, applied as the owner.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pg/session.hpp"
#include "testing/async.hpp"
#include "testing/database.hpp"

namespace hub::fleet::events::test {

namespace asio = boost::asio;
using pelko::testing::Login;

inline constexpr std::chrono::seconds connect_limit{10};

class EventsDatabase {
  public:
    EventsDatabase() {
        namespace fs = std::filesystem;
        fs::path dir = fs::path(PELKO_SOURCE_DIR) / "hub" / "migrations";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir)) {
            auto name = e.path().filename().string();
            if (name.starts_with("0001_") || name.starts_with("050")) {
                files.push_back(e.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f);
            std::stringstream sql;
            sql << in.rdbuf();
            db_.run_sql(Login::Owner, "begin;\n" + sql.str() + "\ncommit;");
        }
    }

    const pelko::testing::TestDatabase& db() const { return db_; }

    asio::awaitable<pg::Connection> connect(asio::any_io_executor ex, Login login) const {
        auto c = co_await pg::connect(ex, db_.url(login), connect_limit);
        if (!c) {
            throw std::runtime_error(pg::describe(c.error()));
        }
        co_return std::move(*c);
    }

  private:
    pelko::testing::TestDatabase db_;
};

}  // namespace hub::fleet::events::test
