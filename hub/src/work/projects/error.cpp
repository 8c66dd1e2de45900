/*
 * Gives the area's error its several forms: a short text, a detailed one and the GraphQL error a
 * caller sees. Expected failures become coded errors with their own sentence, while database and
 * sync failures become an internal error that carries the original as a chain of causes. The
 * extension gate at the end reports through the same kind of result.
 */
#include "work/projects/error.hpp"

#include "engine/extensions/store.hpp"

namespace hub::work::projects {

namespace {

using api_errors::ErrorCode;

// The catalogue error behind an internal API error, its own cause below it.
class CatalogueFault final : public api_errors::Fault {
  public:
    // Only database and sync failures have a deeper cause; for the others `cause_` stays null. The
    // body reads `error_`, as `e` has already been moved from.
    explicit CatalogueFault(Error e) : error_(std::move(e)) {
        if (const auto* d = std::get_if<Error::Database>(&error_.kind)) {
            cause_ = std::make_shared<const api_errors::detail::Wrapped<pg::Error>>(d->error);
        } else if (const auto* s = std::get_if<Error::Sync>(&error_.kind)) {
            cause_ = std::make_shared<const api_errors::detail::Wrapped<engine::sources::Error>>(
                s->error);
        }
    }
    std::string display() const override { return projects::display(error_); }
    // The pointer is lent and is valid only while this fault or a copy of it lives.
    const api_errors::Fault* cause() const override { return cause_.get(); }

  private:
    Error error_;
    std::shared_ptr<const api_errors::Fault> cause_;
};

}  // namespace

// The last branch has no test and stands for Sync; a new alternative would silently get its
// sentence.
std::string display(const Error& e) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Error::Database>) {
                return "database error";
            } else if constexpr (std::is_same_v<K, Error::NoRepository>) {
                return "no repository has this ID";
            } else if constexpr (std::is_same_v<K, Error::NoResource>) {
                return "no resource has this ID";
            } else if constexpr (std::is_same_v<K, Error::AlreadyConfirmed>) {
                return "the resource is already confirmed";
            } else {
                return "the next sync could not be requested";
            }
        },
        e.kind);
}

// Unlike `display`, this includes the text of the inner error for database and sync failures.
std::string debug(const Error& e) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Error::Database>) {
                return "Database(" + pg::describe(k.error) + ")";
            } else if constexpr (std::is_same_v<K, Error::NoRepository>) {
                return "NoRepository";
            } else if constexpr (std::is_same_v<K, Error::NoResource>) {
                return "NoResource";
            } else if constexpr (std::is_same_v<K, Error::AlreadyConfirmed>) {
                return "AlreadyConfirmed";
            } else {
                return "Sync(" + engine::sources::display(k.error) + ")";
            }
        },
        e.kind);
}

// The result points into `e`, so it must not outlive it; nullptr means another kind of failure.
const pg::Error* database_error(const Error& e) {
    const auto* d = std::get_if<Error::Database>(&e.kind);
    return d != nullptr ? &d->error : nullptr;
}

api_errors::ApiError Error::into_graphql() const {
    if (std::holds_alternative<NoRepository>(kind)) {
        return api_errors::coded("No repository has this ID.", ErrorCode::NotFound);
    }
    if (std::holds_alternative<NoResource>(kind)) {
        return api_errors::coded("No resource has this ID.", ErrorCode::NotFound);
    }
    if (std::holds_alternative<AlreadyConfirmed>(kind)) {
        return api_errors::coded("This resource is already confirmed.", ErrorCode::Conflict);
    }
    // Database and Sync are what remains. The fault gets its own copy of this error, so the result
    // does not depend on `*this`.
    return api_errors::internal(CatalogueFault(*this));
}

boost::asio::awaitable<api_errors::Result<void>> on(const graphql::ResolveContext& context) {
    auto pool = api_errors::schema_dependency<pg::Pool>(context);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // A pool object of its own in the coroutine's frame, held across the await below.
    const pg::Pool held = pool->get();
    const auto key = *engine::extensions::Key::parse("projects");
    auto switched = co_await engine::extensions::require_on(held, key);
    if (!switched) {
        co_return std::unexpected(switched.error().into_graphql());
    }
    co_return api_errors::Result<void>{};
}

}  // namespace hub::work::projects
