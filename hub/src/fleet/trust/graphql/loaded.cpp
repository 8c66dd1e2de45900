/*
 * Turns a trust store error into the error a GraphQL client receives. A missing device and a
 * conflict become coded errors whose text names the problem, while every other kind is wrapped in
 * a fault and goes out as an internal error. The fault keeps the original error and a link to its
 * source, so a reader of the chain gets from one to the other.
 */
#include "fleet/trust/graphql/loaded.hpp"

#include <fmt/format.h>

#include "api_errors.hpp"

namespace hub::fleet::trust::graphql {

namespace {

// The trust error and, below it, the error it holds.
class TrustFault final : public api_errors::Fault {
  public:
    // Tests the kind through error_, because the parameter has already been moved from. A kind
    // that matches none of the three branches leaves source_ null, and cause() then returns null.
    explicit TrustFault(Error error) : error_(std::move(error)) {
        if (auto* database = std::get_if<pg::Error>(&error_.kind)) {
            source_ = std::make_shared<api_errors::detail::Wrapped<pg::Error>>(*database);
        } else if (auto* unwritten = std::get_if<events::Error>(&error_.kind)) {
            source_ = std::make_shared<api_errors::detail::Wrapped<events::Error>>(*unwritten);
        } else if (std::holds_alternative<devices::Error>(error_.kind)) {
            source_ =
                std::make_shared<api_errors::detail::Wrapped<std::string>>(source_text(error_));
        }
    }
    std::string display() const override { return trust::display(error_); }
    const Fault* cause() const override { return source_.get(); }

  private:
    Error error_;
    std::shared_ptr<const Fault> source_;
};

}  // namespace

::graphql::Error to_graphql(const Error& error) {
    if (const auto* missing = std::get_if<Error::NotFound>(&error.kind)) {
        return api_errors::coded(fmt::format("No such device {}.", missing->device),
                                 api_errors::ErrorCode::NotFound);
    }
    if (const auto* conflict = std::get_if<Conflict>(&error.kind)) {
        return api_errors::coded(sentence(*conflict), api_errors::ErrorCode::Conflict);
    }
    return api_errors::internal(TrustFault(error));
}

}  // namespace hub::fleet::trust::graphql
