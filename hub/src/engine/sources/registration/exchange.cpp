/*
 * Turns the code from GitHub into an App recorded on the attempt, and returns the address where
 * that App is installed. `exchanged` drives it: `convert` calls GitHub at most twice, `audit`
 * records the new App, then the key and address are checked before the attempt takes the App. The
 * network and database waits happen outside the registry's lock, so each later write looks the
 * attempt up again by id. A guard covers the case where the coroutine ends early.
 */
#include "engine/sources/registration/exchange.hpp"

#include <algorithm>
#include <utility>

#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/acquisition/conversion.hpp"
#include "engine/sources/registration/trail.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/trail.hpp"
#include "runtime/time.hpp"

namespace hub::engine::sources::registration::exchange {

namespace asio = boost::asio;
namespace conversion = acquisition::conversion;
namespace events = fleet::events;
using conversion::ConvertFailure;
using conversion::ConvertKind;

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::engine::sources"};

// Fails the attempt as unreachable when the task ends while it still
// exchanges; after any normal end it finds nothing to change.
class Unfinished {
  public:
    Unfinished(Attempts attempts, clock::SharedClock clock, AttemptId id)
        : attempts_(std::move(attempts)), clock_(std::move(clock)), id_(id) {}
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;
    ~Unfinished() {
        // Runs on every way out of `exchanged`, including an exception or the destruction of a
        // suspended coroutine. The id check leaves an attempt that has since replaced this one
        // untouched.
        const clock::Instant now = clock_->now();
        attempts_.with([&](std::optional<Attempt>& slot) {
            if (slot && slot->id() == id_) {
                slot->exchange_failed(shown::Failure::GithubUnreachable, std::nullopt, now);
            }
        });
    }

  private:
    Attempts attempts_;
    clock::SharedClock clock_;
    AttemptId id_;
};

// The code becomes part of a request path, so just 1 to 200 ASCII letters, digits, `-` and `_`
// pass. A code such as `a/b` or `a?b` is refused before any request is built.
bool code_allowed(std::string_view code) {
    if (code.empty() || code.size() > 200) {
        return false;
    }
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Folds the conversion's kinds into the failures an attempt can show; a rate limit counts as
// GitHub being unreachable.
shown::Failure failure_of(ConvertKind kind) {
    switch (kind) {
        case ConvertKind::CodeRefused:
            return shown::Failure::ExchangeRefused;
        case ConvertKind::Limited:
        case ConvertKind::Unreachable:
            return shown::Failure::GithubUnreachable;
        case ConvertKind::Unusable:
        case ConvertKind::CannotMake:
            return shown::Failure::ReplyUnusable;
    }
    // Reached just by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new kind is not handled.
    return shown::Failure::ReplyUnusable;
}

// Needs a non-null `github`, and `code` must stay alive until the coroutine is done, since it is
// only borrowed. What the declaration lacks is checked first, then the code, so neither problem
// costs a network call.
asio::awaitable<std::expected<source_exchange::Converted, ConvertFailure>> convert(
    const Scheduling& s, const Declaration* github, std::string_view code, clock::Instant now) {
    if (github->conversion_path == nullptr || github->parse_converted == nullptr ||
        github->web_origin.empty()) {
        co_return std::unexpected(ConvertFailure{ConvertKind::CannotMake, false, {}});
    }
    if (!code_allowed(code)) {
        co_return std::unexpected(ConvertFailure{ConvertKind::CodeRefused, false, {}});
    }
    auto request = source_exchange::Request::get(github->conversion_path(code), {});
    if (!request) {
        co_return std::unexpected(ConvertFailure{ConvertKind::Unusable, false, {}});
    }
    auto address = s.transport.url(github->api_origin, *request);
    if (!address) {
        co_return std::unexpected(ConvertFailure{ConvertKind::Unusable, false, {}});
    }
    const std::string target = *address;
    auto first = co_await conversion::once(s.transport, target, github->parse_converted, now);
    // A success or a final refusal ends here. Only a failure marked `retry` leads to the pause and
    // one more call, whose result is returned whatever it is.
    if (first || !first.error().retry) {
        co_return first;
    }
    co_await runtime::sleep_for(retry_pause);
    auto second = co_await conversion::once(s.transport, target, github->parse_converted, now);
    co_return second;
}

void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

// Writes the audit record in a transaction of its own. A failure at any step is logged and goes no
// further: the caller gets no result and carries on with the App.
asio::awaitable<void> audit(Scheduling s, steps::Starter starter, shown::App app) {
    events::Trail trail(std::move(starter.op), starter.client, s.bus, s.clock->now());
    auto tx = co_await s.pool.begin();
    if (!tx) {
        logger.warn("github app could not be audited", {{"error", pg::describe(tx.error())}});
        co_return;
    }
    auto written = co_await events::Trail::write(std::move(trail), *tx, trail::app_created(app));
    if (!written) {
        logger.warn("github app could not be audited",
                    {{"error", events::display(written.error())}});
        co_return;
    }
    // The record counts only once this succeeds; the earlier returns leave the transaction
    // uncommitted.
    auto committed = co_await events::commit(*tx, *written);
    if (!committed) {
        logger.warn("github app could not be audited",
                    {{"error", pg::describe(committed.error())}});
    }
}

}  // namespace

// The state is appended without percent-encoding, which works because `Minted` texts are base64url
// and hold no character that is special in a query.
std::optional<std::string> location(const Scheduling& scheduling, std::string_view slug,
                                    std::string_view state) {
    const Declaration* github = scheduling.registry.declaration("github");
    if (github == nullptr || github->web_origin.empty() || github->install_path == nullptr) {
        return std::nullopt;
    }
    std::string url = github->web_origin;
    url += github->install_path(slug);
    url += "?state=";
    url += state;
    return url;
}

// The parameters are taken by value, so the coroutine owns them across its suspensions and does
// not depend on the caller's request.
asio::awaitable<Created> exchanged(Scheduling scheduling, std::string code,
                                   binding::Minted installation_state, AttemptId id,
                                   steps::Starter starter, Attempts attempts) {
    // The first local, hence destroyed after the others, once the normal paths have already
    // settled the attempt.
    Unfinished guard(attempts, scheduling.clock, id);
    const clock::Instant now = scheduling.clock->now();
    const Declaration* github = scheduling.registry.declaration("github");
    // Stands when there is no GitHub declaration: the conversion is skipped and the attempt fails
    // with `ReplyUnusable`.
    std::expected<source_exchange::Converted, ConvertFailure> converted =
        std::unexpected(ConvertFailure{ConvertKind::Unusable, false, {}});
    if (github != nullptr) {
        converted = co_await convert(scheduling, github, code, now);
    }
    // `convert` borrows this string for both of its calls, so it must not be cleared earlier.
    wipe(code);
    if (!converted) {
        if (github != nullptr) {
            logger.warn("github app could not be made",
                        {{"failure", std::string(conversion::display(converted.error().kind))}});
        }
        const shown::Failure failure = failure_of(converted.error().kind);
        // The time is read again because the calls and the pause between them may have taken
        // seconds, and `tidy` has to judge expiry by the present.
        const clock::Instant at = scheduling.clock->now();
        attempts.with([&](std::optional<Attempt>& slot) {
            Attempts::tidy(slot, at);
            if (slot && slot->id() == id) {
                slot->exchange_failed(failure, std::nullopt, at);
            }
        });
        co_return std::nullopt;
    }
    shown::App app{converted->app_id, converted->slug, converted->owner.id,
                   converted->owner.organisation, converted->owner.login};
    Key key(converted->pem.text());
    // The key now lives in `key`; the reply's own copy is replaced before the next suspension.
    converted->pem = source_exchange::SecretText();
    // Comes before the checks below because the App already exists at GitHub by now, even if its
    // key proves unusable or the attempt has gone.
    co_await audit(scheduling, starter, app);

    auto address = location(scheduling, app.slug, installation_state.text());
    // The key must be readable by the signer before the attempt accepts it; otherwise the App
    // would look ready with a key that cannot sign.
    const bool usable = acquisition::AppSigner::read(app.id, key.text()).has_value();
    if (!usable || !address) {
        const clock::Instant at = scheduling.clock->now();
        attempts.with([&](std::optional<Attempt>& slot) {
            Attempts::tidy(slot, at);
            if (slot && slot->id() == id) {
                // Unlike the conversion failure above, this one passes the App along, as GitHub
                // has already made it.
                slot->exchange_failed(shown::Failure::ReplyUnusable, app, at);
            }
        });
        if (address) {
            wipe(*address);
        }
        co_return std::nullopt;
    }
    // The attempt receives only the digest; the state text itself leaves in the returned address.
    const binding::Hash state_hash = installation_state.hash();
    const clock::Instant at = scheduling.clock->now();
    // `step` answers `Gone` if the attempt expired or was replaced meanwhile, and `created` may
    // refuse as well. The operation runs at most once, so moving the key into it is fine.
    auto recorded = attempts.step(id, at, [&](Attempt& a, clock::Instant) {
        return a.created(app, std::move(key), state_hash);
    });
    if (!recorded) {
        // Without a recorded state the address is of no use, so the caller gets nothing.
        wipe(*address);
        co_return std::nullopt;
    }
    co_return address;
}

}  // namespace hub::engine::sources::registration::exchange
