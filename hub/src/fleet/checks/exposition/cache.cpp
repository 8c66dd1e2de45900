/*
 * Lets concurrent scrapes share one build through a watch channel. The first scrape to find no
 * usable round creates a new one under the lock and starts its build; the others take a receiver
 * of the same round and wait for its outcome. The round then stays in place to answer later
 * scrapes until it is spent.
 */
#include "fleet/checks/exposition/cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "fleet/events/process_log.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::checks::exposition::cache {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks::exposition"};

asio::awaitable<std::optional<std::string>> call(Build build) {
    co_return co_await build();
}

}  // namespace

// A round without an outcome is spent only if its sender is gone; while the build runs it is kept,
// whatever its age.
bool Round::spent(Instant now) const {
    const auto value = outcome.borrow();
    if (!value) {
        return outcome.is_closed();
    }
    // The distance is taken in both directions, so a clock set back by an hour does not keep an
    // old page for that hour.
    const auto age = now >= started_at ? now - started_at : started_at - now;
    return age >= (value->page ? std::chrono::duration_cast<Instant::duration>(kPageAge)
                               : std::chrono::duration_cast<Instant::duration>(kFailureAge));
}

asio::awaitable<void> run(std::shared_ptr<runtime::WatchSender<std::optional<Outcome>>> writer,
                          Build build) {
    auto job = call(std::move(build));
    auto done = co_await runtime::timeout(kBuildLimit, std::move(job));
    Outcome outcome;
    // An empty outer value is the time limit, an empty inner one a build that failed by itself;
    // both publish an outcome without a page.
    if (!done) {
        logger.error("the metrics exposition build took too long",
                     {{"elapsed", "deadline has elapsed"}});
    } else if (*done) {
        outcome.page = std::make_shared<const std::string>(std::move(**done));
    }
    writer->send(std::move(outcome));
    writer.reset();
}

asio::awaitable<std::shared_ptr<const std::string>> Cache::body(Instant now, Build build) {
    std::optional<runtime::WatchReceiver<std::optional<Outcome>>> mine;
    std::shared_ptr<runtime::WatchSender<std::optional<Outcome>>> writer;
    {
        // The lock ends with this block, before the first co_await, so no scrape suspends while
        // holding the mutex.
        std::lock_guard lock(mu_);
        if (!current_ || current_->spent(now)) {
            writer = std::make_shared<runtime::WatchSender<std::optional<Outcome>>>(std::nullopt);
            current_.emplace(Round{now, writer->subscribe()});
        }
        mine.emplace(current_->outcome);
    }
    if (writer) {
        auto ex = co_await asio::this_coro::executor;
        // The build runs detached, so a scrape that goes away does not take it down for the others
        // waiting.
        asio::co_spawn(ex, run(std::move(writer), std::move(build)), asio::detached);
    }
    auto got =
        co_await mine->wait_for([](const std::optional<Outcome>& o) { return o.has_value(); });
    if (!got || !*got) {
        co_return nullptr;
    }
    co_return (*got)->page;
}

}  // namespace hub::fleet::checks::exposition::cache
