/*
 * Carries one App registration from the first browser visit to a stored account, as a state
 * machine whose current stage is a variant. A browser binds first; then begin_manifest sets a
 * state, begin_exchange spends it, and created or exchange_failed reports what came of it.
 * begin_finish and finished work in numbered turns, with the App's key moving between the
 * AppCreated and Finishing stages. The App, the binding and the state hashes lie beside the stage
 * and can outlive it. Time comes in as arguments, so a deadline takes effect when expire runs.
 */
#include "engine/sources/registration/attempt.hpp"

namespace hub::engine::sources::registration {

Attempt::Attempt(steps::Request request, AttemptId id, clock::Instant now)
    : request_(std::move(request)), stage_(WaitingForBrowser{}), id_(id), started_at_(now) {}

Attempt Attempt::begin(steps::Request request, AttemptId id, clock::Instant now) {
    return Attempt(std::move(request), id, now);
}

bool Attempt::holds_app() const {
    return !ended_at_ && (std::holds_alternative<AppCreated>(stage_) ||
                          std::holds_alternative<Finishing>(stage_));
}

// Another browser may take over while at GitHub, but once an exchange has begun the binding is
// fixed for the rest of the attempt.
bool Attempt::browser_may_bind() const {
    if (std::holds_alternative<WaitingForBrowser>(stage_)) {
        return true;
    }
    const auto* at = std::get_if<AtGithub>(&stage_);
    return at != nullptr && !at->exchanging;
}

bool Attempt::bound_to(std::optional<std::string_view> browser_token) const {
    return browser_token && binding_ && binding_->matches(*browser_token);
}

// The way into every final stage. The App and the browser binding stay, so an ended attempt can
// still name its App and recognise its browser.
void Attempt::end(Stage stage, clock::Instant at) {
    stage_ = std::move(stage);  // the replaced stage's key is wiped with it
    ended_at_ = at;
    ticket_.reset();
    state_.reset();
    used_state_.reset();
}

bool Attempt::expire(clock::Instant now) {
    // A finish turn that ran past its limit gives its key back, so begin_finish can start another.
    // This comes before the expiry check, so one call can take back the turn and then expire the
    // attempt.
    if (auto* f = std::get_if<Finishing>(&stage_);
        f != nullptr && now >= f->since + finish_turn_limit) {
        // Moved to a local first, because assigning stage_ destroys the stage that f points into.
        // begin_finish and finished move the key the same way.
        auto key = std::move(f->key);
        stage_ = AppCreated{std::move(key)};
    }
    if (ended_at_) {
        return false;
    }
    // A running finish turn is not cut off by the attempt's deadline. The recorded end is the
    // deadline itself, however late the call comes, and true is returned just once, by the call
    // that ends the attempt.
    if (!std::holds_alternative<Finishing>(stage_) && now >= started_at_ + attempt_life) {
        end(Failed{shown::Failure::Expired}, started_at_ + attempt_life);
        return true;
    }
    return false;
}

shown::Snapshot Attempt::snapshot() const {
    shown::Snapshot s;
    s.app = app_;
    s.id = id_;
    s.started_at = started_at_;
    s.expires_at = started_at_ + attempt_life;
    s.started_by = request_.starter.op.actor.kind;
    std::visit(
        [&](const auto& st) {
            using S = std::decay_t<decltype(st)>;
            if constexpr (std::is_same_v<S, WaitingForBrowser>) {
                s.phase = shown::Phase::WaitingForBrowser;
            } else if constexpr (std::is_same_v<S, AtGithub>) {
                s.phase = shown::Phase::AtGithub;
            } else if constexpr (std::is_same_v<S, AppCreated> || std::is_same_v<S, Finishing>) {
                s.phase = shown::Phase::AppCreated;
            } else if constexpr (std::is_same_v<S, Connected>) {
                s.phase = shown::Phase::Connected;
                s.account = shown::ShownAccount{st.account, st.first_sync_started};
            } else if constexpr (std::is_same_v<S, Failed>) {
                s.phase = shown::Phase::Failed;
                s.failure = st.failure;
            } else {
                s.phase = shown::Phase::Cancelled;
            }
        },
        stage_);
    return s;
}

Step<clock::Instant> Attempt::issue_ticket(const binding::Hash& ticket, clock::Instant now) {
    if (!browser_may_bind()) {
        return std::unexpected(steps::Refusal::WrongPhase);
    }
    // Replaces an earlier ticket, which stops working at once even if its time has not run out.
    ticket_ = std::pair{now, ticket};
    return now + ticket_life;
}

Step<void> Attempt::claim_ticket(std::string_view ticket, const binding::Hash& browser,
                                 clock::Instant now) {
    // A missing, a wrong and a late ticket get the same refusal. A ticket issued at t works until
    // just before t + ticket_life, and a successful claim uses it up in bind_browser.
    if (!ticket_ || !ticket_->second.matches(ticket) || now >= ticket_->first + ticket_life) {
        return std::unexpected(steps::Refusal::TicketRefused);
    }
    return bind_browser(browser);
}

Step<void> Attempt::bind_browser(const binding::Hash& browser) {
    if (!browser_may_bind()) {
        return std::unexpected(steps::Refusal::WrongPhase);
    }
    ticket_.reset();
    binding_ = browser;
    // A state handed to an earlier browser ends here, so the newly bound one has to go through
    // begin_manifest before an exchange can begin.
    state_.reset();
    stage_ = AtGithub{false};
    return {};
}

Step<steps::Manifest> Attempt::begin_manifest(std::optional<std::string_view> browser_token,
                                              const binding::Hash& creation_state) {
    if (!bound_to(browser_token)) {
        return std::unexpected(steps::Refusal::OtherBrowser);
    }
    const auto* at = std::get_if<AtGithub>(&stage_);
    if (at == nullptr || at->exchanging) {
        return std::unexpected(steps::Refusal::WrongPhase);
    }
    // A repeated call overwrites the state, so a return from the earlier manifest is then refused.
    state_ = creation_state;
    return steps::Manifest{request_.name, request_.organisation};
}

Step<steps::ExchangeStep> Attempt::begin_exchange(std::optional<std::string_view> browser_token,
                                                  std::optional<std::string_view> state) {
    if (!bound_to(browser_token)) {
        return std::unexpected(steps::Refusal::OtherBrowser);
    }
    steps::Exchange exchange;
    if (auto* at = std::get_if<AtGithub>(&stage_)) {
        if (at->exchanging) {
            return std::unexpected(steps::Refusal::WrongPhase);
        }
        if (!state || !state_ || !state_->matches(*state)) {
            return std::unexpected(steps::Refusal::StateRefused);
        }
        // The state works once: it moves to used_state_, where a repeated return can still be
        // recognised. Marking the exchange in the stage also blocks a second one and a change of
        // browser while it runs.
        used_state_ = state_;
        state_.reset();
        at->exchanging = true;
        exchange = steps::Exchange::Begin;
    } else if (std::holds_alternative<AppCreated>(stage_) ||
               std::holds_alternative<Finishing>(stage_)) {
        // The App exists already, so nothing is exchanged again and the attempt stays as it is. If
        // state A began the exchange, A once more gives SameAgain, while B or no state gives
        // Other.
        exchange = state && used_state_ && used_state_->matches(*state) ? steps::Exchange::SameAgain
                                                                        : steps::Exchange::Other;
    } else {
        return std::unexpected(steps::Refusal::WrongPhase);
    }
    steps::ExchangeStep step{exchange, id_, request_.starter, std::nullopt};
    if (app_) {
        step.slug = app_->slug;
    }
    return step;
}

Step<void> Attempt::created(shown::App app, Key key, const binding::Hash& installation_state) {
    const auto* at = std::get_if<AtGithub>(&stage_);
    if (at == nullptr || !at->exchanging) {
        // Too late: an ended attempt that knew no App yet learns which one
        // GitHub made, so that its messages can name it; the key goes.
        if (ended_at_ && !app_) {
            app_ = std::move(app);
        }
        key.wipe();
        return std::unexpected(steps::Refusal::WrongPhase);
    }
    app_ = std::move(app);
    // From here state_ guards the return from the App's installation, which install_return checks;
    // the creation state was spent in begin_exchange.
    state_ = installation_state;
    stage_ = AppCreated{std::move(key)};
    return {};
}

void Attempt::exchange_failed(shown::Failure failure, std::optional<shown::App> app,
                              clock::Instant now) {
    const auto* at = std::get_if<AtGithub>(&stage_);
    // The attempt may have been cancelled or expired while the exchange ran; its end then stands
    // and this report is dropped.
    if (at == nullptr || !at->exchanging) {
        return;
    }
    // A failed exchange can still name an App, which is kept for the snapshot.
    app_ = std::move(app);
    end(Failed{failure}, now);
}

// Gives nothing during a finish turn, so the App counts as waiting just while no turn holds it.
// The caller gets its own clone of the key.
std::optional<steps::Waiting> Attempt::waiting_app() const {
    const auto* created = std::get_if<AppCreated>(&stage_);
    if (created == nullptr || !app_) {
        return std::nullopt;
    }
    return steps::Waiting{*app_, created->key.clone()};
}

Step<steps::Finish> Attempt::begin_finish(clock::Instant now) {
    auto* created = std::get_if<AppCreated>(&stage_);
    if (created == nullptr || !app_) {
        return std::unexpected(steps::Refusal::WrongPhase);
    }
    ++finish_turns_;
    // The key is cloned here, before the original moves into the new stage. The turn number lets
    // finished tell results apart: if turn 1 is taken back and turn 2 starts, a late failure from
    // 1 no longer matches.
    steps::Finish finish{request_.label.value_or(app_->owner_login), created->key.clone(),
                         request_.starter, app_->id, finish_turns_};
    auto key = std::move(created->key);
    stage_ = Finishing{std::move(key), now, finish_turns_};
    return finish;
}

void Attempt::finished(std::uint32_t turn, steps::Finished outcome, clock::Instant now) {
    auto* finishing = std::get_if<Finishing>(&stage_);
    bool this_turn = finishing != nullptr && finishing->turn == turn;
    if (auto* stored = std::get_if<steps::Stored>(&outcome)) {
        // The account exists whichever turn stored it: the attempt says so.
        if (this_turn || std::holds_alternative<AppCreated>(stage_) || finishing != nullptr) {
            end(Connected{stored->first_sync_started, stored->account}, now);
        }
        return;
    }
    // A late failure or retry from an older turn must not end or rewind the turn now running.
    if (!this_turn) {
        return;
    }
    if (auto* failed = std::get_if<steps::FailedWith>(&outcome)) {
        end(Failed{failed->failure}, now);
        return;
    }
    // The remaining outcome leaves the App waiting for another turn. Expiry was held off during
    // this one, so it is caught up on at once.
    auto key = std::move(finishing->key);
    stage_ = AppCreated{std::move(key)};
    expire(now);
}

Step<std::pair<bool, shown::Snapshot>> Attempt::cancel(clock::Instant now) {
    // Refused during a finish turn, whose outcome may still be a stored account. An attempt that
    // already failed or was cancelled keeps its stage and end time and answers false.
    if (std::holds_alternative<Finishing>(stage_) || std::holds_alternative<Connected>(stage_)) {
        return std::unexpected(steps::Refusal::WrongPhase);
    }
    bool now_cancelled = false;
    if (!std::holds_alternative<Failed>(stage_) && !std::holds_alternative<Cancelled>(stage_)) {
        end(Cancelled{}, now);
        now_cancelled = true;
    }
    return std::pair{now_cancelled, snapshot()};
}

steps::InstallReturn Attempt::install_return(std::optional<std::string_view> browser_token,
                                             std::optional<std::string_view> state) const {
    steps::InstallReturn r;
    r.browser_ok = bound_to(browser_token);
    if (r.browser_ok) {
        // Since end clears the state, an ended attempt takes the bound browser's return with or
        // without one. Otherwise a set state must match, and with none set the return must not
        // bring one.
        if (ended_at_) {
            r.accepted = true;
        } else if (state_) {
            r.accepted = state && state_->matches(*state);
        } else {
            r.accepted = !state;
        }
    }
    r.id = id_;
    r.phase = snapshot().phase;
    r.waiting = waiting_app();
    return r;
}

steps::WatchFacts Attempt::watch_facts() const {
    return steps::WatchFacts{ended_at_.has_value(), waiting_app()};
}

}  // namespace hub::engine::sources::registration
