#pragma once

// The rows a statement returned, with typed access to their columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pg/codec.hpp"
#include "pg/error.hpp"

struct pg_result;

namespace pg {

namespace detail {

struct ResultDeleter {
    void operator()(pg_result* r) const noexcept;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

struct Cell {
    bool null = true;
    bool binary = true;
    std::string_view bytes;
    Oid type = 0;
};

// Checks bounds: NoSuchColumn for a bad row or column.
Result<Cell> cell(const pg_result* r, int row, int column);
// Whether `row` and columns 0..columns-1 are there; then cell_at reads one
// of them without a check.
bool has_cells(const pg_result* r, int row, int columns);
Cell cell_at(const pg_result* r, int row, int column);
int column_index(const pg_result* r, std::string_view name);  // -1 when absent
std::string column_name(const pg_result* r, int column);
Error type_error(const pg_result* r, int column, Oid type, std::string_view why);
Error null_error(const pg_result* r, int column);

template <class T>
struct Decode {
    static Result<T> from(const pg_result* r, int column, const Cell& c) {
        if (c.null) {
            return std::unexpected(null_error(r, column));
        }
        if (!c.binary || !Codec<T>::accepts(c.type)) {
            return std::unexpected(
                type_error(r, column, c.type, "the column's type does not match"));
        }
        auto v = Codec<T>::decode(c.bytes, c.type);
        if (!v) {
            return std::unexpected(type_error(r, column, c.type, v.error()));
        }
        return std::move(*v);
    }
};

template <class T>
struct Decode<std::optional<T>> {
    static Result<std::optional<T>> from(const pg_result* r, int column, const Cell& c) {
        if (c.null) {
            return std::optional<T>{};
        }
        auto v = Decode<T>::from(r, column, c);
        if (!v) {
            return std::unexpected(std::move(v.error()));
        }
        return std::optional<T>{std::move(*v)};
    }
};

}  // namespace detail

// One row of a Rows; a view, valid while its Rows lives.
class Row {
  public:
    Row(const pg_result* r, int index) : r_(r), index_(index) {}

    // The column's value as T; Type when the column's type does not fit T,
    // UnexpectedNull for NULL unless T is std::optional, NoSuchColumn for a
    // bad index or unknown name.
    template <class T>
    Result<T> get(int column) const {
        auto c = detail::cell(r_, index_, column);
        if (!c) {
            return std::unexpected(std::move(c.error()));
        }
        return detail::Decode<T>::from(r_, column, *c);
    }

    template <class T>
    Result<T> get(std::string_view name) const {
        const int column = detail::column_index(r_, name);
        if (column < 0) {
            return std::unexpected(Error{.kind = ErrorKind::NoSuchColumn,
                                         .message = "no column named " + std::string(name)});
        }
        return get<T>(column);
    }

    // Columns 0..n-1 as a tuple; the first failure is returned.
    template <class... T>
    Result<std::tuple<T...>> as() const {
        return as_impl<T...>(std::index_sequence_for<T...>{});
    }

    bool is_null(int column) const;
    int index() const { return index_; }

  private:
    template <class... T, std::size_t... I>
    Result<std::tuple<T...>> as_impl(std::index_sequence<I...>) const {
        std::optional<Error> failed;
        // The row with every column asked for (the usual case): each cell is
        // read without a bounds check and an error value of its own.
        const bool whole = detail::has_cells(r_, index_, static_cast<int>(sizeof...(T)));
        auto one = [&]<class U>(std::type_identity<U>, int column) -> std::optional<U> {
            if (failed) {
                return std::nullopt;
            }
            auto v = whole
                         ? detail::Decode<U>::from(r_, column, detail::cell_at(r_, index_, column))
                         : get<U>(column);
            if (!v) {
                failed = std::move(v.error());
                return std::nullopt;
            }
            return std::optional<U>{std::move(*v)};
        };
        std::tuple<std::optional<T>...> parts{one(std::type_identity<T>{}, static_cast<int>(I))...};
        if (failed) {
            return std::unexpected(std::move(*failed));
        }
        return std::tuple<T...>{std::move(*std::get<I>(parts))...};
    }

    const pg_result* r_;
    int index_;
};

// The outcome of one statement: its rows (possibly none) and the count of
// rows it affected. Move-only; owns the server's result.
class Rows {
  public:
    Rows() = default;
    explicit Rows(detail::ResultPtr r);

    int size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    int columns() const;
    std::string column_name(int column) const { return detail::column_name(r_.get(), column); }

    // Rows changed by INSERT/UPDATE/DELETE/MERGE (or returned by SELECT).
    std::int64_t affected() const { return affected_; }
    // The command tag's verb and counts, e.g. "INSERT 0 1", "COMMIT".
    std::string_view command() const;

    Row operator[](int i) const { return Row(r_.get(), i); }
    Row front() const { return Row(r_.get(), 0); }

    class iterator {
      public:
        iterator(const pg_result* r, int i) : r_(r), i_(i) {}
        Row operator*() const { return Row(r_, i_); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

      private:
        const pg_result* r_;
        int i_;
    };
    iterator begin() const { return iterator(r_.get(), 0); }
    iterator end() const { return iterator(r_.get(), rows_); }

  private:
    detail::ResultPtr r_;
    int rows_ = 0;
    std::int64_t affected_ = 0;
};

}  // namespace pg
