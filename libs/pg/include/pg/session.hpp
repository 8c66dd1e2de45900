#pragma once

// Running SQL: the executor that store functions take, the connection
// handle a pool hands out, and transactions with savepoints.
//
// A store function takes `pg::Executor db` and runs its statements on it;
// callers pass a pooled pg::Connection or a pg::Transaction (both convert).
// All calls are awaited at once (`co_await db.query(...)`): the SQL text and
// the arguments must outlive the await, which named SQL constants and
// arguments of the same expression do.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pg/codec.hpp"
#include "pg/error.hpp"
#include "pg/rows.hpp"

namespace pg {

namespace asio = boost::asio;

namespace detail {
class Conn;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
struct PoolState;
struct LockAccess;
struct ConnDeleter {
    void operator()(Conn* c) const noexcept;
};
using ConnPtr = std::unique_ptr<Conn, ConnDeleter>;

// Parameters in wire form: one byte buffer and per-parameter views into it.
struct ParamView {
    int count = 0;
    const Oid* types = nullptr;
    const char* const* values = nullptr;
    const int* lengths = nullptr;
    const int* formats = nullptr;
};

template <std::size_t N>
struct Params {
    std::string bytes;
    std::array<Oid, N> types{};
    std::array<const char*, N> values{};
    std::array<int, N> lengths{};
    std::array<int, N> formats{};
    std::array<std::size_t, N> offsets{};
    std::size_t next = 0;

    template <class T>
    void add(const T& v) {
        using P = typename ParamOf<T>::Type;
        if constexpr (std::is_same_v<P, std::nullopt_t>) {
            types[next] = 0;
            lengths[next] = -1;
        } else if constexpr (IsOptional<P>::value) {
            using V = typename ParamOf<typename P::value_type>::Type;
            types[next] = Codec<V>::oid;
            if (v) {
                put<V>(*v);
            } else {
                lengths[next] = -1;
            }
        } else {
            static_assert(HasCodec<P>, "no pg::Codec for this parameter type");
            types[next] = Codec<P>::oid;
            put<P>(v);
        }
        formats[next] = 1;
        ++next;
    }

    template <class P, class T>
    void put(const T& v) {
        offsets[next] = bytes.size();
        if constexpr (std::is_same_v<P, std::remove_cvref_t<T>>) {
            Codec<P>::encode(v, bytes);
        } else {
            Codec<P>::encode(P(v), bytes);
        }
        lengths[next] = static_cast<int>(bytes.size() - offsets[next]);
    }

    ParamView view() {
        for (std::size_t i = 0; i < N; ++i) {
            values[i] = lengths[i] < 0 ? nullptr : bytes.data() + offsets[i];
        }
        return ParamView{static_cast<int>(N), types.data(), values.data(), lengths.data(),
                         formats.data()};
    }
};

template <>
struct Params<0> {
    ParamView view() { return {}; }
};

asio::awaitable<Result<Rows>> run(Conn* c, std::string_view sql, ParamView params);
// RowCount: a single-row statement returned `rows`.
Error row_count_error(int rows);
asio::awaitable<Result<void>> run_simple(Conn* c, std::string_view sql);
// Keeps a copy of the statement for the connection's next one to send.
void queue(Conn* c, std::string_view sql, ParamView params);

}  // namespace detail

// Something to run SQL on: a pooled or standalone connection, or a
// transaction (savepoint) on one. A cheap, non-owning view: valid while the
// connection or transaction it came from lives.
class Executor {
  public:
    // Runs one statement with bound parameters (one round trip, binary
    // values) and returns its rows. Statement errors carry the SQLSTATE.
    template <class... A>
    asio::awaitable<Result<Rows>> query(std::string_view sql, const A&... args) const {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        co_return co_await detail::run(conn_, sql, p.view());
    }

    // As query, for statements whose rows are not wanted: the affected count.
    template <class... A>
    asio::awaitable<Result<std::int64_t>> execute(std::string_view sql, const A&... args) const {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        auto rows = co_await detail::run(conn_, sql, p.view());
        if (!rows) {
            co_return std::unexpected(std::move(rows.error()));
        }
        co_return rows->affected();
    }

    // As query, but exactly one row must come back (else RowCount).
    template <class... A>
    asio::awaitable<Result<Rows>> query_one(std::string_view sql, const A&... args) const {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        auto rows = co_await detail::run(conn_, sql, p.view());
        if (rows && rows->size() != 1) {
            co_return std::unexpected(row_count_error(rows->size()));
        }
        co_return rows;
    }

    // The first column of the one row the statement returns, as T.
    template <class T, class... A>
    asio::awaitable<Result<T>> query_value(std::string_view sql, const A&... args) const {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        auto rows = co_await detail::run(conn_, sql, p.view());
        if (!rows) {
            co_return std::unexpected(std::move(rows.error()));
        }
        if (rows->size() != 1) {
            co_return std::unexpected(row_count_error(rows->size()));
        }
        co_return rows->front().template get<T>(0);
    }

    // Runs SQL text of any number of statements without parameters through
    // the simple protocol (for migrations and other scripts, `$$` bodies
    // included). The first failing statement's error is returned. Unless the
    // text holds its own BEGIN/COMMIT, the server runs it as one implicit
    // transaction: when one statement fails, the ones before it are undone.
    asio::awaitable<Result<void>> simple(std::string_view sql) const {
        return detail::run_simple(conn_, sql);
    }

    // 0 on a bare connection, 1 inside a transaction, 2+ inside savepoints.
    int depth() const { return depth_; }

  protected:
    Executor(detail::Conn* conn, int depth) : conn_(conn), depth_(depth) {}
    static Error row_count_error(int rows);

    detail::Conn* conn_ = nullptr;
    int depth_ = 0;

    friend asio::awaitable<Result<class Transaction>> begin(Executor on);
    friend struct detail::LockAccess;
    friend class Pool;
};

// A connection to the server: borrowed from a Pool (given back when this is
// dropped) or opened alone with pg::connect (closed when dropped).
class Connection : public Executor {
  public:
    Connection() : Executor(nullptr, 0) {}
    Connection(std::shared_ptr<detail::PoolState> pool, detail::ConnPtr conn);
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    explicit operator bool() const { return conn_ != nullptr; }

    // The server process serving this connection (pg_backend_pid()).
    int backend_pid() const;

  private:
    void give_back() noexcept;

    std::shared_ptr<detail::PoolState> pool_;
    detail::ConnPtr owned_;
};

// Opens one connection outside any pool from URL or keyword text, within
// `limit`. Connect or InvalidConnectionString on failure.
asio::awaitable<Result<Connection>> connect(asio::any_io_executor ex, std::string_view conninfo,
                                            std::chrono::milliseconds limit);

// A transaction, or a savepoint when begun inside one. It must not outlive
// the connection (or outer transaction) it was begun on. Dropped without commit
// or rollback, its work is undone: an undo cannot be awaited in a destructor,
// so the connection remembers it and rolls back to this level before it
// runs anything else; a pool's connection given back with its outermost
// transaction dropped rolls back at once, before the pool keeps it.
class Transaction : public Executor {
  public:
    Transaction(Transaction&& o) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // COMMIT, or RELEASE SAVEPOINT for a nested one. On failure the
    // transaction counts as rolled back.
    asio::awaitable<Result<void>> commit();
    // ROLLBACK, or ROLLBACK TO SAVEPOINT for a nested one.
    asio::awaitable<Result<void>> rollback();

    // Queues a statement whose answer the caller need not wait for (a write
    // whose rows it does not read): it is sent with the transaction's next
    // statement, or its commit, in one round trip with it. Its text and
    // arguments are copied. Should it fail, that next call fails with its
    // error, and the transaction has failed; rolled back or dropped first,
    // it is never sent.
    template <class... A>
    void queue(std::string_view sql, const A&... args) {
        if (finished_) {
            return;  // the next call says that the transaction has ended
        }
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        detail::queue(conn_, sql, p.view());
    }

    bool finished() const { return finished_; }

  private:
    friend asio::awaitable<Result<Transaction>> begin(Executor on);
    friend class Pool;
    Transaction(detail::Conn* conn, int depth) : Executor(conn, depth) {}

    bool finished_ = false;
    Connection owner_;  // set when the transaction was begun on the pool
};

// BEGIN on a connection; SAVEPOINT when `on` is already a transaction, so
// that store functions can open a nested transaction whatever they are given.
asio::awaitable<Result<Transaction>> begin(Executor on);

}  // namespace pg
