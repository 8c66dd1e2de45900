#pragma once

// The operator's retention periods: one whole number of days per subject,
// read whole from retention.periods, and the range check a new period must
// pass before it is stored.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/retention/model.hpp"
#include "fleet/retention/store.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::retention {

using model::Subject;

// The retention area's error.
struct Error {
    struct Validation {
        std::vector<api_errors::FieldError> fields;
    };
    struct Database {
        pg::Error error;
    };
    struct Unreadable {};
    std::variant<Validation, Database, Unreadable> kind;
};

// "input is not valid: days", "database error", "the stored retention
// periods cannot be read".
std::string display(const Error& error);
inline std::string describe(const Error& error) {
    return display(error);
}

// Every subject's period; only ever complete and in range.
class Periods {
  public:
    // The rows as stored, in any order; a later row of a subject replaces an
    // earlier one. A subject text other than the four, a period out of its
    // range or a subject without a row: Unreadable.
    static std::expected<Periods, Error> from_rows(const std::vector<store::Row>& rows);

    std::uint16_t days(Subject s) const { return days_[model::index(s)]; }

  private:
    explicit Periods(std::array<std::uint16_t, 4> days) : days_(days) {}
    std::array<std::uint16_t, 4> days_;
};

namespace bounds {

// The period when it lies in the subject's range; else the field error on
// "days": "Keep events for 30 to 365 days.".
std::expected<std::uint16_t, api_errors::FieldError> checked(Subject subject, std::int64_t days);

}  // namespace bounds

// Reads all periods on the pool, outside any transaction.
boost::asio::awaitable<std::expected<Periods, Error>> periods(pg::Pool pool);

}  // namespace hub::fleet::retention
