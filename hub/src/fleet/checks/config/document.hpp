#pragma once

// Why a stored check document could not be read. The text names the problem
// and the member; it is never shown to operators, who only learn that the
// stored configuration cannot be read.

#include <expected>
#include <string>

namespace hub::fleet::checks::config {

struct ReadError {
    std::string detail;  // "the member port is not a whole number from 0 to 65535"

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Read = std::expected<T, ReadError>;

}  // namespace hub::fleet::checks::config
