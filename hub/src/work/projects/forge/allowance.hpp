#pragma once

// The GitHub reads one GraphQL request may ask for: 200 for the operator's
// own sign-ins (login and browser tokens), 100 for everyone else. The count
// lives in `Asked`, which the `RequestReads` extension puts into every
// request and every subscription operation before it runs; `spend` counts
// one read and refuses the reads past the limit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>

#include "api_errors.hpp"
#include "graphql/execution.hpp"
#include "graphql/extension.hpp"

namespace hub::work::projects::forge::allowance {

inline constexpr std::uint32_t signed_in_reads = 200;
inline constexpr std::uint32_t other_reads = 100;

// The reads asked so far in one request. The request's data hands out
// const values, so the counter sits behind a pointer: the count of the
// request's own `Counting`, which lasts as long as the request (or the
// subscription operation); the fields of one request resolve at once and
// share it.
struct Asked {
    std::atomic<std::uint32_t>* count = nullptr;
};

// One request's (or one subscription operation's) count.
class Counting final : public ::graphql::Extension {
  public:
    ::graphql::Answer around(::graphql::ExtensionContext& ctx, const NextAround& next) override;
    ::graphql::ResponseStream subscribe(::graphql::ExtensionContext& ctx,
                                        ::graphql::ResponseStream stream) override;

  private:
    std::atomic<std::uint32_t> count_{0};
};

// The schema registers it fourth, after the sign-in check.
class RequestReads final : public ::graphql::ExtensionFactory {
  public:
    std::shared_ptr<::graphql::Extension> create() const override {
        return std::make_shared<Counting>();
    }
    std::shared_ptr<::graphql::Extension> create(std::pmr::memory_resource& memory) const override {
        return std::allocate_shared<Counting>(std::pmr::polymorphic_allocator<>(&memory));
    }
};

// Counts one GitHub read of the request: nothing while it is within the
// caller's limit, else "This request asked GitHub too many times. Ask for
// less at once." (UNAVAILABLE). The count goes up also for a refused read.
api_errors::Result<void> spend(const ::graphql::ResolveContext& context);

}  // namespace hub::work::projects::forge::allowance
