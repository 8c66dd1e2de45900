#pragma once

// One GitHub connect attempt: who started it and what for, the hashes of
// its one-time tokens, the App once GitHub made it, its private key until
// the account is stored, and its stage. Every operation is synchronous,
// takes the current time where it needs one, and changes nothing when it
// refuses. The registry (attempts.hpp) runs them under its lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "clock.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/registration/binding.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/events/actor.hpp"
#include "ids.hpp"

namespace hub::engine::sources::registration {

using AttemptId = ids::Id<struct ConnectAttemptTag>;
using Key = fleet::credentials::secret::Secret;

// An attempt's life from its start; an ended one is forgotten this long
// after its end; a finishing turn is taken back after this long.
inline constexpr std::chrono::seconds attempt_life{3300};
inline constexpr std::chrono::seconds ended_kept{600};
inline constexpr std::chrono::seconds finish_turn_limit{120};
inline constexpr std::chrono::seconds ticket_life{300};

namespace shown {

// The App as GitHub's conversion reply described it.
struct App {
    std::uint64_t id = 0;
    std::string slug;
    std::uint64_t owner_id = 0;
    bool owner_is_organisation = false;
    std::string owner_login;
    friend bool operator==(const App&, const App&) = default;
};

enum class Phase { WaitingForBrowser, AtGithub, AppCreated, Connected, Failed, Cancelled };
enum class Failure { Expired, ExchangeRefused, GithubUnreachable, ReplyUnusable, KeyRefused };

struct ShownAccount {
    SourceAccountId id;
    bool first_sync_started = false;
    friend bool operator==(const ShownAccount&, const ShownAccount&) = default;
};

struct Snapshot {
    std::optional<App> app;
    AttemptId id;
    clock::Instant started_at;
    clock::Instant expires_at;
    std::optional<ShownAccount> account;
    fleet::events::ActorKind started_by = fleet::events::ActorKind::User;
    Phase phase = Phase::WaitingForBrowser;
    std::optional<Failure> failure;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace shown

namespace steps {

struct Starter {
    fleet::events::Operator op;
    fleet::events::ClientAddr client;
};

struct Request {
    std::string name;
    Starter starter;
    std::optional<std::string> label;
    std::optional<std::string> organisation;
};

enum class Refusal { Gone, WrongPhase, Busy, TicketRefused, OtherBrowser, StateRefused };

enum class Exchange { Begin, SameAgain, Other };

// What the code exchange needs, read in the same step as `begin_exchange`.
struct ExchangeStep {
    Exchange exchange = Exchange::Other;
    AttemptId id;
    Starter starter;
    std::optional<std::string> slug;
};

// What the manifest page needs.
struct Manifest {
    std::string name;
    std::optional<std::string> organisation;
};

// What one finishing turn needs.
struct Finish {
    std::string label;
    Key key;
    Starter starter;
    std::uint64_t app_id = 0;
    std::uint32_t turn = 0;
};

struct Stored {
    bool first_sync_started = false;
    SourceAccountId account;
};
struct Released {};
struct FailedWith {
    shown::Failure failure;
};
using Finished = std::variant<Stored, Released, FailedWith>;

// The App waiting to be installed, with a copy of its key.
struct Waiting {
    shown::App app;
    Key key;
};

struct InstallReturn {
    bool browser_ok = false;
    bool accepted = false;
    AttemptId id;
    shown::Phase phase = shown::Phase::WaitingForBrowser;
    std::optional<Waiting> waiting;
};

struct WatchFacts {
    bool ended = false;
    std::optional<Waiting> waiting;
};

}  // namespace steps

template <class T>
using Step = std::expected<T, steps::Refusal>;

class Attempt {
  public:
    static Attempt begin(steps::Request request, AttemptId id, clock::Instant now);

    Attempt(Attempt&&) noexcept = default;
    Attempt& operator=(Attempt&&) noexcept = default;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    const AttemptId& id() const { return id_; }
    std::optional<clock::Instant> ended_at() const { return ended_at_; }
    // Open with its App made and its key held: a new start must not drop it.
    bool holds_app() const;

    // Applies the time limits; true when it ended the attempt just now.
    bool expire(clock::Instant now);
    shown::Snapshot snapshot() const;

    // The ticket's expiry.
    Step<clock::Instant> issue_ticket(const binding::Hash& ticket, clock::Instant now);
    Step<void> claim_ticket(std::string_view ticket, const binding::Hash& browser,
                            clock::Instant now);
    Step<void> bind_browser(const binding::Hash& browser);
    Step<steps::Manifest> begin_manifest(std::optional<std::string_view> browser_token,
                                         const binding::Hash& creation_state);
    Step<steps::ExchangeStep> begin_exchange(std::optional<std::string_view> browser_token,
                                             std::optional<std::string_view> state);
    Step<void> created(shown::App app, Key key, const binding::Hash& installation_state);
    void exchange_failed(shown::Failure failure, std::optional<shown::App> app, clock::Instant now);
    std::optional<steps::Waiting> waiting_app() const;
    Step<steps::Finish> begin_finish(clock::Instant now);
    void finished(std::uint32_t turn, steps::Finished outcome, clock::Instant now);
    // Whether it was cancelled just now, and the snapshot after.
    Step<std::pair<bool, shown::Snapshot>> cancel(clock::Instant now);
    steps::InstallReturn install_return(std::optional<std::string_view> browser_token,
                                        std::optional<std::string_view> state) const;
    steps::WatchFacts watch_facts() const;

  private:
    struct WaitingForBrowser {};
    struct AtGithub {
        bool exchanging = false;
    };
    struct AppCreated {
        Key key;
    };
    struct Finishing {
        Key key;
        clock::Instant since;
        std::uint32_t turn = 0;
    };
    struct Connected {
        bool first_sync_started = false;
        SourceAccountId account;
    };
    struct Failed {
        shown::Failure failure;
    };
    struct Cancelled {};
    using Stage = std::variant<WaitingForBrowser, AtGithub, AppCreated, Finishing, Connected,
                               Failed, Cancelled>;

    Attempt(steps::Request request, AttemptId id, clock::Instant now);

    bool bound_to(std::optional<std::string_view> browser_token) const;
    bool browser_may_bind() const;
    void end(Stage stage, clock::Instant at);

    steps::Request request_;
    std::optional<shown::App> app_;
    Stage stage_;
    AttemptId id_;
    clock::Instant started_at_;
    std::optional<std::pair<clock::Instant, binding::Hash>> ticket_;
    std::uint32_t finish_turns_ = 0;
    std::optional<clock::Instant> ended_at_;
    std::optional<binding::Hash> binding_;
    std::optional<binding::Hash> state_;
    std::optional<binding::Hash> used_state_;
};

}  // namespace hub::engine::sources::registration
