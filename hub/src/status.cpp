/*
 * Maps each status to its GraphQL name, stored word and severity through one table, which the
 * lookups in both directions read.
 */
#include "status.hpp"

#include <array>

namespace hub::status {

namespace {

struct Row {
    Status status;
    std::string_view graphql;
    std::string_view word;
    int severity;
};

// Rows stand in the order of the enum's values, because row() uses the value as an index:
// Maintenance is 3, so it must be the fourth row.
constexpr std::array<Row, 5> kRows{{
    {Status::Up, "UP", "up", 0},
    {Status::Down, "DOWN", "down", 4},
    {Status::Degraded, "DEGRADED", "degraded", 3},
    {Status::Maintenance, "MAINTENANCE", "maintenance", 1},
    {Status::Unknown, "UNKNOWN", "unknown", 2},
}};

const Row& row(Status s) {
    return kRows[static_cast<std::size_t>(s)];
}

}  // namespace

std::string_view graphql_name(Status s) {
    return row(s).graphql;
}
std::string_view stored(Status s) {
    return row(s).word;
}
int severity(Status s) {
    return row(s).severity;
}

std::optional<Status> from_graphql_name(std::string_view name) {
    for (const auto& r : kRows) {
        if (r.graphql == name) {
            return r.status;
        }
    }
    return std::nullopt;
}

std::optional<Status> from_stored(std::string_view word) {
    for (const auto& r : kRows) {
        if (r.word == word) {
            return r.status;
        }
    }
    return std::nullopt;
}

// Up with {Unknown, Maintenance} gives Unknown: severity 2 beats 0, and then 1 does not beat 2.
Status roll_up(Status first, std::initializer_list<Status> rest) {
    return roll_up_range(first, rest);
}

}  // namespace hub::status
