#pragma once

// Every GraphQL request and subscription gets a fresh request id (a UUID
// version 7) and runs in the span "graphql_request" carrying it; HTTP
// answers name it in the header "x-request-id".

#include <memory>
#include <memory_resource>
#include <string>
#include <utility>

#include "fleet/events/process_log.hpp"
#include "graphql/extension.hpp"

namespace hub::fleet::events::process_log::request_span {

inline constexpr std::string_view target = "pelko_hub::fleet::events::process_log::request_span";
inline constexpr std::string_view header = "x-request-id";

// A new span and the id it carries.
std::pair<Span, std::string> request_span();

// Holds the rest of a request in its span: the part that runs at once inside
// it on this thread, a part that waits through `in_span`.
class RequestSpanExtension final : public graphql::Extension {
  public:
    graphql::Answer around(graphql::ExtensionContext& ctx, const NextAround& next) override;
    graphql::ResponseStream subscribe(graphql::ExtensionContext& ctx,
                                      graphql::ResponseStream stream) override;
};

}  // namespace hub::fleet::events::process_log::request_span

namespace hub::fleet::events::process_log {

// The schema registers it first, so that its span holds everything else.
class RequestSpan final : public graphql::ExtensionFactory {
  public:
    std::shared_ptr<graphql::Extension> create() const override {
        return std::make_shared<request_span::RequestSpanExtension>();
    }
    std::shared_ptr<graphql::Extension> create(std::pmr::memory_resource& memory) const override {
        return std::allocate_shared<request_span::RequestSpanExtension>(
            std::pmr::polymorphic_allocator<>(&memory));
    }
};

}  // namespace hub::fleet::events::process_log
