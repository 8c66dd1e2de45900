#pragma once

// The one shape of every failure that leaves the GraphQL API: a message and a
// `code` extension from a closed set, input problems listed under `fields`,
// and internal failures whose cause is kept for the process log and never
// shown. Also the transaction pair every mutation uses.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "graphql/error.hpp"
#include "graphql/execution.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::api_errors {

namespace asio = boost::asio;

enum class ErrorCode {
    Unauthenticated,
    Forbidden,
    NotFound,
    Validation,
    Conflict,
    Unavailable,
    Internal,
};

// "UNAUTHENTICATED", "FORBIDDEN", ...: what the `code` extension holds.
std::string_view text(ErrorCode code);

using ApiError = graphql::Error;

template <class T>
using Result = std::expected<T, ApiError>;

// One invalid input field: its dotted path in the input and a whole sentence.
struct FieldError {
    std::string field;
    std::string message;

    static FieldError make(std::string_view field, std::string_view message) {
        return FieldError{std::string(field), std::string(message)};
    }
};

// An error with the chosen code and no cause.
ApiError coded(std::string_view message, ErrorCode code);

// "Some input is not valid." with code VALIDATION and the fields, in order.
ApiError invalid(const std::vector<FieldError>& fields);

// The paths joined with ", ".
std::string field_names(const std::vector<FieldError>& fields);

// A cause kept behind an internal error. The masking of responses walks the
// chain from `source` for the process log; nothing of it reaches a client.
class Fault {
  public:
    virtual ~Fault() = default;
    virtual std::string display() const = 0;
    // The cause below this one, or null.
    virtual const Fault* cause() const { return nullptr; }
    // The words a client may see instead of the generic text.
    virtual const std::string* stated_words() const { return nullptr; }
};

// The fault behind an API error: every `source` the hub sets is a Fault.
const Fault* fault_of(const ApiError& error);

// The display texts of the chain, outermost first.
std::vector<std::string> chain(const Fault& fault);

namespace detail {

template <class E>
concept Describable = requires(const E& e) {
    { describe(e) } -> std::convertible_to<std::string>;
};
template <class E>
concept Printable = requires(const E& e) {
    { to_string(e) } -> std::convertible_to<std::string>;
};
template <class E>
concept HasWhat = requires(const E& e) {
    { e.what() } -> std::convertible_to<std::string>;
};

// A component's error that holds the database client's error it failed
// with: its own display text, then that error as the cause below it.
template <class E>
concept HoldsDatabaseError = requires(const E& e) {
    { display(e) } -> std::convertible_to<std::string>;
    { database_error(e) } -> std::convertible_to<const pg::Error*>;
};

template <class E>
std::string display_of(const E& e) {
    if constexpr (std::derived_from<E, Fault>) {
        return e.display();
    } else if constexpr (HoldsDatabaseError<E>) {
        return display(e);
    } else if constexpr (Describable<E>) {
        return describe(e);
    } else if constexpr (Printable<E>) {
        return to_string(e);
    } else if constexpr (HasWhat<E>) {
        return std::string(e.what());
    } else if constexpr (std::convertible_to<E, std::string_view>) {
        return std::string(std::string_view(e));
    } else {
        static_assert(sizeof(E) == 0, "an internal cause needs a display text");
    }
}

// Any component's error, kept as the start of a chain.
template <class E>
class Wrapped final : public Fault {
  public:
    explicit Wrapped(E error) : error_(std::move(error)) {
        if constexpr (HoldsDatabaseError<E>) {
            if (const pg::Error* database = database_error(error_)) {
                cause_ = std::make_shared<const Wrapped<pg::Error>>(*database);
            }
        }
    }
    std::string display() const override { return display_of(error_); }
    const Fault* cause() const override { return cause_.get(); }
    const E& error() const { return error_; }

  private:
    E error_;
    std::shared_ptr<const Fault> cause_;
};

ApiError internal_of(std::shared_ptr<const Fault> fault);

}  // namespace detail

inline constexpr std::string_view kInternalMessage = "Something went wrong on the hub. Try again.";

// Wraps one database client error: "database error", caused by it.
class DatabaseFailure final : public Fault {
  public:
    explicit DatabaseFailure(pg::Error error)
        : cause_(std::make_shared<detail::Wrapped<pg::Error>>(std::move(error))) {}
    std::string display() const override { return "database error"; }
    const Fault* cause() const override { return cause_.get(); }

  private:
    std::shared_ptr<const Fault> cause_;
};

// An internal failure whose words may be shown to the client.
class StatedFault final : public Fault {
  public:
    StatedFault(std::string words, std::shared_ptr<const Fault> cause)
        : words_(std::move(words)), cause_(std::move(cause)) {}
    std::string display() const override { return words_; }
    const Fault* cause() const override { return cause_.get(); }
    const std::string* stated_words() const override { return &words_; }

  private:
    std::string words_;
    std::shared_ptr<const Fault> cause_;
};

// A shared service the schema does not hold: a fault of assembly, never of
// the request.
class UnregisteredDependency final : public Fault {
  public:
    explicit UnregisteredDependency(std::string lookup) : lookup_(std::move(lookup)) {}
    std::string display() const override { return "schema dependency not registered: " + lookup_; }

  private:
    std::string lookup_;
};

// "Something went wrong on the hub. Try again." with code INTERNAL; the cause
// is kept as the error's source.
template <class E>
ApiError internal(E cause) {
    if constexpr (std::derived_from<E, Fault>) {
        return detail::internal_of(std::make_shared<const E>(std::move(cause)));
    } else if constexpr (std::same_as<E, pg::Error>) {
        return detail::internal_of(std::make_shared<const DatabaseFailure>(std::move(cause)));
    } else {
        return detail::internal_of(std::make_shared<const detail::Wrapped<E>>(std::move(cause)));
    }
}
template <class E>
ApiError internal(std::shared_ptr<const E> cause) {
    if constexpr (std::derived_from<E, Fault>) {
        return detail::internal_of(std::move(cause));
    } else {
        return internal(E(*cause));
    }
}

// An internal error that shows `words` instead of the generic text.
template <class E>
ApiError internal_stating(std::string_view words, E cause) {
    std::shared_ptr<const Fault> inner;
    if constexpr (std::derived_from<E, Fault>) {
        inner = std::make_shared<const E>(std::move(cause));
    } else {
        inner = std::make_shared<const detail::Wrapped<E>>(std::move(cause));
    }
    ApiError e = detail::internal_of(
        std::make_shared<const StatedFault>(std::string(words), std::move(inner)));
    e.message = std::string(words);
    return e;
}

// A shared service or per-request value of type T, as resolvers see data.
template <class T>
Result<std::reference_wrapper<const T>> schema_dependency(const graphql::ResolveContext& context) {
    if (const T* value = context.template data<T>()) {
        return std::cref(*value);
    }
    return std::unexpected(internal(
        UnregisteredDependency(fmt::format("no data of type {} is registered", typeid(T).name()))));
}

// Opens the mutation's transaction on the schema's pool.
asio::awaitable<Result<pg::Transaction>> begin(const graphql::ResolveContext& context);

// Commits it; a failed commit keeps none of its writes.
asio::awaitable<Result<void>> commit(pg::Transaction& transaction);

}  // namespace hub::api_errors
