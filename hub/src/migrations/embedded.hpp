#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace hub::migrations {

// One migration compiled into the program, from hub/migrations/NNNN_description.sql.
struct Embedded {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

// Every embedded migration, in ascending version order.
const std::vector<Embedded>& embedded();

}  // namespace hub::migrations
