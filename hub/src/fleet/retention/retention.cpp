#include "fleet/retention/retention.hpp"

#include <fmt/format.h>

#include <optional>

namespace hub::fleet::retention {

std::string display(const Error& error) {
    if (const auto* v = std::get_if<Error::Validation>(&error.kind)) {
        return "input is not valid: " + api_errors::field_names(v->fields);
    }
    if (std::holds_alternative<Error::Database>(error.kind)) {
        return "database error";
    }
    return "the stored retention periods cannot be read";
}

std::expected<Periods, Error> Periods::from_rows(const std::vector<store::Row>& rows) {
    std::array<std::optional<std::uint16_t>, 4> slots;
    for (const store::Row& row : rows) {
        const auto subject = model::from_stored(row.subject);
        if (!subject) {
            return std::unexpected(Error{Error::Unreadable{}});
        }
        auto days = bounds::checked(*subject, row.days);
        if (!days) {
            return std::unexpected(Error{Error::Unreadable{}});
        }
        slots[model::index(*subject)] = *days;
    }
    std::array<std::uint16_t, 4> days{};
    for (Subject s : model::subjects) {
        if (!slots[model::index(s)]) {
            return std::unexpected(Error{Error::Unreadable{}});
        }
        days[model::index(s)] = *slots[model::index(s)];
    }
    return Periods(days);
}

namespace bounds {

std::expected<std::uint16_t, api_errors::FieldError> checked(Subject subject, std::int64_t days) {
    const model::Range r = model::range(subject);
    if (days < r.min || days > r.max) {
        return std::unexpected(api_errors::FieldError::make(
            "days",
            fmt::format("Keep {} for {} to {} days.", model::stored(subject), r.min, r.max)));
    }
    return static_cast<std::uint16_t>(days);
}

}  // namespace bounds

boost::asio::awaitable<std::expected<Periods, Error>> periods(pg::Pool pool) {
    auto rows = co_await store::all(std::move(pool));
    if (!rows) {
        co_return std::unexpected(Error{Error::Database{std::move(rows.error())}});
    }
    co_return Periods::from_rows(*rows);
}

}  // namespace hub::fleet::retention
