/*
 * Asks GitHub about the App's installations in two ways: `after_install` checks one id the browser
 * brought back, while `watch` keeps calling `find` until the attempt is over. Both send through
 * `ask`, which signs the request as the App, and both accept an installation only if its App, its
 * account and its suspension state fit. `Pace` holds the watch's timing: the result of an ask is
 * reported back to it, and an unreachable GitHub stretches the next wait. A found id goes to
 * `finish::store`.
 */
#include "engine/sources/registration/installation.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/acquisition/installations.hpp"
#include "engine/sources/acquisition/verdict.hpp"
#include "engine/sources/registration/finish.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace hub::engine::sources::registration::installation {

namespace asio = boost::asio;
using acquisition::transport::SendFailure;
using Duration = std::chrono::steady_clock::duration;

namespace {

// 20 digits fit the largest 64-bit value, 18446744073709551615. Larger 20-digit texts and leading
// zeros pass here and are caught by the comparison in `after_install`.
bool digits(std::string_view text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers use the declaration's function pointers without testing them again, so a declaration
// must pass through here first.
bool registers(const Declaration* github) {
    return github != nullptr && !github->web_origin.empty() &&
           github->installation_path != nullptr && github->parse_installation != nullptr &&
           github->parse_installations != nullptr && !github->installations_path.empty();
}

// A GET of `path` (with `query`) under GitHub's API origin, signed as the App.
asio::awaitable<std::optional<std::expected<acquisition::transport::Answer, SendFailure>>> ask(
    Scheduling s, const Declaration* github, std::uint64_t app_id, std::string_view pem,
    std::string path, std::vector<source_exchange::QueryPair> query) {
    // The outer optional is empty when no request could be built or signed; the inner `expected`
    // holds the reply or the send failure.
    auto signer = acquisition::AppSigner::read(app_id, pem);
    if (!signer) {
        co_return std::nullopt;
    }
    auto request = source_exchange::Request::get(path, std::move(query));
    if (!request) {
        co_return std::nullopt;
    }
    auto address = s.transport.url(github->api_origin, *request);
    if (!address) {
        co_return std::nullopt;
    }
    auto token = signer->token(s.clock->now());
    if (!token) {
        co_return std::nullopt;
    }
    auto shared = std::make_shared<const fleet::credentials::secret::Secret>(std::move(*token));
    auto answer = co_await s.transport.get(std::move(*address), std::move(shared));
    co_return answer;
}

}  // namespace

// With a 10 s interval, 3 doublings give 80 s and 5 would give 320 s, capped at 300 s. An interval
// of 600 s stays at 600 s however often it is doubled.
Duration Pace::wait() const {
    const Duration cap = std::max<Duration>(interval, slowest);
    if (doublings > 31 || interval.count() < 0) {
        return cap;
    }
    const auto factor = static_cast<Duration::rep>(1) << doublings;
    // Divides instead of multiplying, so an overflow is detected before it can happen.
    if (interval.count() > std::numeric_limits<Duration::rep>::max() / factor) {
        return cap;
    }
    return std::min(interval * factor, cap);
}

bool Pace::woken_may_ask(clock::Instant now) const {
    if (!last_ask) {
        return true;
    }
    const auto wait_for = std::chrono::duration_cast<clock::Instant::duration>(wait());
    // Compares by subtraction because adding the wait near the clock's maximum would overflow.
    if (*last_ask > clock::Instant::max() - wait_for) {
        return false;
    }
    return now >= *last_ask + wait_for;
}

void Pace::asked(clock::Instant at, bool unreachable) {
    last_ask = at;
    // A reply of any other kind, even an unusable one, resets the pace. The counter stops at its
    // maximum instead of wrapping to 0, which would bring back the short wait.
    if (!unreachable) {
        doublings = 0;
    } else if (doublings < std::numeric_limits<std::uint32_t>::max()) {
        ++doublings;
    }
}

asio::awaitable<Answer> find(Scheduling scheduling, steps::Waiting waiting) {
    const Declaration* github = scheduling.registry.declaration("github");
    if (!registers(github)) {
        co_return Answer{Asked::Unusable};
    }
    const clock::Instant now = scheduling.clock->now();
    std::vector<source_exchange::QueryPair> query{{"per_page", "100"}};
    auto sent = co_await ask(scheduling, github, waiting.app.id, waiting.key.text(),
                             std::string(github->installations_path), std::move(query));
    // `ask` works on a view of this key, so it can be wiped only once the reply is in.
    waiting.key.wipe();
    if (!sent) {
        co_return Answer{Asked::Unusable};
    }
    if (!*sent) {
        co_return Answer{sent->error() == SendFailure::Refused ? Asked::Unusable
                                                               : Asked::Unreachable};
    }
    auto& answer = **sent;
    const auto verdict = acquisition::verdict::judge(answer.status, answer.limits, now);
    // A rate limit counts as unreachable, because that is the one answer that makes the watch slow
    // down.
    if (std::holds_alternative<acquisition::verdict::LimitedUntil>(verdict)) {
        co_return Answer{Asked::Unreachable};
    }
    if (std::holds_alternative<acquisition::verdict::KeyRefused>(verdict)) {
        co_return Answer{Asked::Unusable};
    }
    if (answer.status == 404) {
        co_return Answer{Asked::NotFound};
    }
    if (answer.status >= 500 && answer.status <= 599) {
        co_return Answer{Asked::Unreachable};
    }
    if (answer.status != 200 || !answer.body) {
        co_return Answer{Asked::Unusable};
    }
    auto list = github->parse_installations(answer.body->text());
    answer.body->wipe();
    if (!list) {
        co_return Answer{Asked::Unusable};
    }
    for (const source_exchange::Installation& i : *list) {
        if (i.app_id == waiting.app.id && i.account_id == waiting.app.owner_id && !i.suspended) {
            co_return Answer{Asked::Found, i.id};
        }
    }
    co_return Answer{Asked::NotFound};
}

asio::awaitable<std::optional<std::uint64_t>> after_install(
    Scheduling scheduling, std::optional<steps::Waiting> waiting,
    std::optional<std::string> installation_id) {
    if (!waiting || !installation_id) {
        co_return std::nullopt;
    }
    const Declaration* github = scheduling.registry.declaration("github");
    if (!registers(github) || !digits(*installation_id)) {
        co_return std::nullopt;
    }
    auto sent = co_await ask(scheduling, github, waiting->app.id, waiting->key.text(),
                             github->installation_path(*installation_id), {});
    waiting->key.wipe();
    if (!sent || !*sent || (*sent)->status != 200) {
        co_return std::nullopt;
    }
    auto read = acquisition::installations::read(std::move(*sent), github->parse_installation);
    if (!read) {
        co_return std::nullopt;
    }
    // The id came from the browser, so GitHub's own is compared with it as text: `007` passes
    // `digits`, but id 7 prints as `7` and the two do not match.
    if (read->app_id != waiting->app.id || read->account_id != waiting->app.owner_id ||
        read->suspended || std::to_string(read->id) != *installation_id) {
        co_return std::nullopt;
    }
    co_return read->id;
}

asio::awaitable<void> watch(Scheduling scheduling, Attempts attempts, AttemptId id) {
    Pace pace{attempts.watch_interval(), std::nullopt, 0};
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + pace.wait();
        for (;;) {
            auto first = co_await runtime::race(runtime::sleep_until(deadline), attempts.woken());
            // A wake-up never shortens the pace; the deadline stays.
            if (first.index() == 0 || pace.woken_may_ask(scheduling.clock->now())) {
                break;
            }
        }
        // Taken before the request, so the wait counts from the start of the ask and not from the
        // reply.
        const clock::Instant asked_at = scheduling.clock->now();
        auto facts = attempts.step(id, asked_at, [](Attempt& a, clock::Instant) {
            return Step<steps::WatchFacts>(a.watch_facts());
        });
        if (!facts || facts->ended) {
            co_return;
        }
        // Nothing to ask about yet: `pace.asked` is skipped, so the wait stays as it was.
        if (!facts->waiting) {
            continue;
        }
        auto answer = co_await find(scheduling, std::move(*facts->waiting));
        pace.asked(asked_at, answer.asked == Asked::Unreachable);
        if (answer.asked == Asked::Found) {
            // The result is not examined; the next pass reads the attempt again and returns if it
            // has ended.
            auto finishing = runtime::spawn(
                scheduling.executor, finish::store(scheduling, attempts, id, answer.installation));
            co_await finishing.join();
        }
    }
}

}  // namespace hub::engine::sources::registration::installation
