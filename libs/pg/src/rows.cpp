/*
 * Reads cells, column names and command results out of a libpq result and builds the errors that
 * describe a bad read. cell checks the position on each call; has_cells checks a row once, after
 * which cell_at can be used without checks.
 */
#include "pg/rows.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>

namespace pg {

namespace detail {

void ResultDeleter::operator()(pg_result* r) const noexcept {
    PQclear(r);
}

Result<Cell> cell(const pg_result* r, int row, int column) {
    if (r == nullptr || row < 0 || row >= PQntuples(r) || column < 0 || column >= PQnfields(r)) {
        Error e;
        e.kind = ErrorKind::NoSuchColumn;
        e.message = fmt::format("no row {} column {} in the result", row, column);
        return std::unexpected(std::move(e));
    }
    return cell_at(r, row, column);
}

bool has_cells(const pg_result* r, int row, int columns) {
    return r != nullptr && row >= 0 && row < PQntuples(r) && columns <= PQnfields(r);
}

// Checks nothing: the result must be non-null and the position in range. The bytes are a view into
// the result and last only as long as it does. NULL and an empty string both give empty bytes, so
// only the null flag tells them apart.
Cell cell_at(const pg_result* r, int row, int column) {
    Cell c;
    c.null = PQgetisnull(r, row, column) != 0;
    c.binary = PQfformat(r, column) == 1;
    c.type = PQftype(r, column);
    if (!c.null) {
        c.bytes = std::string_view(PQgetvalue(r, row, column),
                                   static_cast<std::size_t>(PQgetlength(r, row, column)));
    }
    return c;
}

// Names are compared exactly, case included. Among duplicate names the leftmost column wins, and
// -1 means none.
int column_index(const pg_result* r, std::string_view name) {
    if (r == nullptr) {
        return -1;
    }
    const int n = PQnfields(r);
    for (int i = 0; i < n; ++i) {
        if (name == PQfname(r, i)) {
            return i;
        }
    }
    return -1;
}

std::string column_name(const pg_result* r, int column) {
    if (r == nullptr || column < 0 || column >= PQnfields(r)) {
        return {};
    }
    return PQfname(r, column);
}

Error type_error(const pg_result* r, int column, Oid type, std::string_view why) {
    Error e;
    e.kind = ErrorKind::Type;
    e.message =
        fmt::format("column {} (\"{}\", type {}): {}", column, column_name(r, column), type, why);
    return e;
}

Error null_error(const pg_result* r, int column) {
    Error e;
    e.kind = ErrorKind::UnexpectedNull;
    e.message = fmt::format("column {} (\"{}\") is NULL", column, column_name(r, column));
    return e;
}

}  // namespace detail

Rows::Rows(detail::ResultPtr r) : r_(std::move(r)) {
    if (!r_) {
        return;
    }
    rows_ = PQntuples(r_.get());
    // A command without a row count gives an empty string here; from_chars then parses nothing and
    // affected_ keeps its initial value.
    const std::string_view n = PQcmdTuples(r_.get());
    std::from_chars(n.data(), n.data() + n.size(), affected_);
}

int Rows::columns() const {
    return r_ ? PQnfields(r_.get()) : 0;
}

std::string_view Rows::command() const {
    return r_ ? std::string_view(PQcmdStatus(r_.get())) : std::string_view();
}

// A position outside the result counts as null too.
bool Row::is_null(int column) const {
    auto c = detail::cell(r_, index_, column);
    return !c || c->null;
}

}  // namespace pg
