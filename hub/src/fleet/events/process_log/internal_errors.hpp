#pragma once

// No error reaches a client with an internal cause or an echo of its own
// input: internal failures are logged in full (redacted) and shown as
// "Something went wrong on the hub." with code INTERNAL (or the fixed
// sentence of a stated fault); engine errors that quote argument values are
// replaced by fixed sentences.

#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/events/process_log/echoes.hpp"
#include "graphql/extension.hpp"

namespace hub::fleet::events::process_log::internal_errors {

namespace asio = boost::asio;

inline constexpr std::string_view target = "pelko_hub::fleet::events::process_log::internal_errors";
inline constexpr std::string_view internal_text = "Something went wrong on the hub.";
inline constexpr std::string_view unparsable_text = "The request is not valid GraphQL.";
inline constexpr std::string_view unknown_operation_text =
    "The request names an operation it does not hold.";

// Rewrites the errors of one response in place.
void mask(graphql::Errors& errors, const echoes::ArgumentMap* arguments,
          const echoes::VariableMap* variables = nullptr);

// Writes the "request failed" line of one error with its own code.
void log_failure(const graphql::Error& error);

// Writes the "request failed" line with the cause chain and the code.
void log_cause(const graphql::Error& error, std::string_view code);

// The argument map of a request, set once from its first parsed document
// and shared with its subscription stream.
class ArgumentCell {
  public:
    void set_once(echoes::ArgumentMap map, echoes::VariableMap variables);
    // Null until set.
    const echoes::ArgumentMap* get() const;
    const echoes::VariableMap* variables() const;

  private:
    mutable std::mutex mu_;
    std::optional<echoes::ArgumentMap> map_;
    std::optional<echoes::VariableMap> variables_;
};

class RequestErrors final : public graphql::Extension {
  public:
    RequestErrors() = default;
    explicit RequestErrors(std::shared_ptr<ArgumentCell> arguments)
        : arguments_(std::move(arguments)) {}

    void parsed(graphql::ExtensionContext& ctx,
                std::expected<graphql::ast::Document, graphql::Error>& result) override;
    void validated(graphql::ExtensionContext& ctx, graphql::Errors& errors) override;
    void responded(graphql::ExtensionContext& ctx, graphql::Response& response) override;
    graphql::ResponseStream subscribe(graphql::ExtensionContext& ctx,
                                      graphql::ResponseStream stream) override;

  private:
    std::shared_ptr<ArgumentCell> arguments_ = std::make_shared<ArgumentCell>();
};

}  // namespace hub::fleet::events::process_log::internal_errors

namespace hub::fleet::events::process_log {

// The schema registers it second, inside the request span.
class InternalErrors final : public graphql::ExtensionFactory {
  public:
    std::shared_ptr<graphql::Extension> create() const override {
        return std::make_shared<internal_errors::RequestErrors>();
    }
    std::shared_ptr<graphql::Extension> create(std::pmr::memory_resource& memory) const override {
        std::pmr::polymorphic_allocator<> in(&memory);
        return std::allocate_shared<internal_errors::RequestErrors>(
            in, std::allocate_shared<internal_errors::ArgumentCell>(in));
    }
};

}  // namespace hub::fleet::events::process_log
