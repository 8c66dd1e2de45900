// The GitHub connect attempt, its registry and its tokens: the time limits
// at their very instants, the stage guards, the finishing turns and their
// settling, the feed's capacity, and the tokens' form and matching.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "engine/sources/registration/attempt.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/registration/binding.hpp"
#include "engine/sources/registration/installation.hpp"
#include "engine/sources/registration/pages.hpp"
#include "engine/sources/registration/query.hpp"
#include "engine/sources/registration/trail.hpp"
#include "engine/sources/registration/words.hpp"
#include "support/manual_clock.hpp"

namespace hub::engine::sources::registration {
namespace {

using namespace std::chrono_literals;
using shown::Failure;
using shown::Phase;
using steps::Refusal;

// A fixed start for the attempt and registry tests. Limits are written as offsets from it, so a
// check lands on the exact instant of a limit and no test here depends on the real time.
const clock::Instant T{std::chrono::seconds{1'800'000'000}};

// No caller here gives a label, so a finishing turn shows the owner's login instead; that is why a
// later test expects the label "octo".
steps::Request request(std::optional<std::string> label = std::nullopt) {
    fleet::events::Operator op{
        fleet::events::OperatorId{}, "ada",
        fleet::events::Actor::request(fleet::events::ActorKind::User,
                                      fleet::events::TokenKind::Login, std::nullopt)};
    return steps::Request{"Pelko", steps::Starter{op, {}}, std::move(label), std::nullopt};
}

// The false flag makes this a personal account's App, which settles the form of its settings
// address. Only the login varies, so that two snapshots can differ in that one field.
shown::App app(std::string login = "octo") {
    return shown::App{42, "pelko-app", 7, false, std::move(login)};
}

// gtest's ASSERT macros work only in functions that return void, hence the EXPECT in this one,
// which returns the token.
binding::Minted mint() {
    auto m = binding::Minted::fresh();
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
}

// An attempt taken to a stage by the browser's real steps.
struct Flow {
    // Members are initialised in the order they are declared, so browser must stay above creation
    // and install: both are derived from its text.
    Attempt attempt = Attempt::begin(request(), AttemptId::make(), T);
    binding::Minted browser = mint();
    // Both states come from the same browser token and differ only by purpose. A test can
    // therefore offer one where the other is due and know that the purpose alone causes the
    // refusal.
    binding::Minted creation = binding::Minted::state(browser.text(), binding::Purpose::Creation);
    binding::Minted install =
        binding::Minted::state(browser.text(), binding::Purpose::Installation);

    // Each stage helper calls the one before it, so a test names only the stage it needs. A
    // failing ASSERT inside a helper leaves that helper but not the test, so look at the first
    // failure reported: later ones may only follow from it.
    void at_github() { ASSERT_TRUE(attempt.bind_browser(browser.hash())); }
    void manifest() {
        at_github();
        ASSERT_TRUE(attempt.begin_manifest(browser.text(), creation.hash()));
    }
    // The state text offered here must match the hash that begin_manifest stored. Begin is the
    // answer that lets the caller run the code exchange.
    void exchanging() {
        manifest();
        auto step = attempt.begin_exchange(browser.text(), creation.text());
        ASSERT_TRUE(step);
        ASSERT_EQ(step->exchange, steps::Exchange::Begin);
    }
    // Making the App also stores the hash of the installation state, which install_return compares
    // with later. The key text "PEM" is what the finishing tests look for when the key is handed
    // out.
    void app_created() {
        exchanging();
        ASSERT_TRUE(attempt.created(app(), Key("PEM"), install.hash()));
    }
};

Phase phase(const Attempt& a) {
    return a.snapshot().phase;
}

TEST(Binding, TokensHaveOneFormAndMatchOnlyThemselves) {
    auto a = mint();
    auto b = mint();
    EXPECT_NE(a.text(), b.text());
    for (const auto* m : {&a, &b}) {
        ASSERT_EQ(m->text().size(), 43u);
        // The alphabet is that of URL-safe base64 without padding, so a token can stand in a query
        // or a form unescaped.
        EXPECT_EQ(m->text().find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_TRUE(m->hash().matches(m->text()));
    }
    auto last_changed = a.text();
    // Swapping to B when the last character is A, and to A otherwise, always gives a different
    // text of the same length. The refusal then comes from the content and not from the length.
    last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(a.hash().matches(last_changed));
    EXPECT_FALSE(a.hash().matches(""));
    // Up to 64 bytes a text is hashed; past them it never matches.
    auto h64 = binding::Hash::of(std::string(64, 'x'));
    EXPECT_TRUE(h64.matches(std::string(64, 'x')));
    auto h65 = binding::Hash::of(std::string(65, 'x'));
    EXPECT_FALSE(h65.matches(std::string(65, 'x')));

    // A state is a pure function of the browser's text and the purpose: the same pair gives the
    // same text again, and changing either one changes it. An empty browser text still gives a
    // state of full length.
    auto c1 = binding::Minted::state(a.text(), binding::Purpose::Creation);
    auto c2 = binding::Minted::state(a.text(), binding::Purpose::Creation);
    auto i1 = binding::Minted::state(a.text(), binding::Purpose::Installation);
    auto other = binding::Minted::state(b.text(), binding::Purpose::Creation);
    auto empty = binding::Minted::state("", binding::Purpose::Creation);
    EXPECT_EQ(c1.text(), c2.text());
    EXPECT_NE(c1.text(), i1.text());
    EXPECT_NE(c1.text(), other.text());
    EXPECT_EQ(empty.text().size(), 43u);
    EXPECT_EQ(i1.text().size(), 43u);
}

// The limit itself is outside the ticket's life: 299.999 s after issue it can be claimed, at 300 s
// it cannot.
TEST(Attempt, TicketHoldsUntilItsThreeHundredthSecond) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds after;
        bool right_text;
        bool exchanging;
        std::optional<Refusal> refusal;
    };
    // The last two rows fix the order of the checks. With the exchange begun, the right text gets
    // WrongPhase but a wrong one gets TicketRefused, so the text is judged before the stage and
    // only the holder of the ticket learns how far the attempt is.
    const Case cases[] = {
        {"just in time", 299'999ms, true, false, std::nullopt},
        {"at the limit", 300s, true, false, Refusal::TicketRefused},
        {"wrong text", 1s, false, false, Refusal::TicketRefused},
        {"exchange begun", 1s, true, true, Refusal::WrongPhase},
        {"exchange begun, wrong text", 1s, false, true, Refusal::TicketRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A claim changes the attempt, so each case needs a new one.
        Flow f;
        auto ticket = mint();
        auto other_browser = mint();
        if (c.exchanging) {
            f.manifest();
        }
        // issue_ticket answers with the instant at which the ticket ends. It runs before the
        // exchange begins, so in the exchange cases the ticket is already out when the stage moves
        // on.
        ASSERT_EQ(f.attempt.issue_ticket(ticket.hash(), T), T + 300s);
        if (c.exchanging) {
            ASSERT_TRUE(f.attempt.begin_exchange(f.browser.text(), f.creation.text()));
        }
        // The wrong text is itself a well-formed token, so it is refused for not matching and not
        // for its form.
        auto text = c.right_text ? ticket.text() : other_browser.text();
        auto claimed = f.attempt.claim_ticket(text, other_browser.hash(), T + c.after);
        if (c.refusal) {
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error(), *c.refusal);
        } else {
            ASSERT_TRUE(claimed);
            EXPECT_EQ(phase(f.attempt), Phase::AtGithub);
            // Claimed once only; the new browser is the bound one.
            EXPECT_EQ(f.attempt.claim_ticket(text, other_browser.hash(), T + c.after).error(),
                      Refusal::TicketRefused);
            // In the one accepted case no browser was bound beforehand; the claim does the
            // binding. The flow's own browser is therefore a stranger now, even with a good
            // creation state.
            EXPECT_EQ(f.attempt.begin_manifest(f.browser.text(), f.creation.hash()).error(),
                      Refusal::OtherBrowser);
        }
    }
    // A second ticket makes the first useless.
    Flow f;
    auto first = mint();
    auto second = mint();
    ASSERT_TRUE(f.attempt.issue_ticket(first.hash(), T));
    ASSERT_TRUE(f.attempt.issue_ticket(second.hash(), T + 1s));
    // Both claims come within 2 s of the issue, so time cannot be the reason for the refusal. The
    // refused claim also leaves the second ticket usable.
    EXPECT_EQ(f.attempt.claim_ticket(first.text(), f.browser.hash(), T + 2s).error(),
              Refusal::TicketRefused);
    EXPECT_TRUE(f.attempt.claim_ticket(second.text(), f.browser.hash(), T + 2s));
}

// The deadline is 3300 s after the attempt began. The end is recorded as that deadline and not as
// the time of the check, so whatever counts from the end does not shift when the check comes late.
TEST(Attempt, ExpiresAtItsDeadlineWhateverTheTimeItIsNoticed) {
    Flow f;
    f.at_github();
    EXPECT_FALSE(f.attempt.expire(T + 3299s));
    EXPECT_EQ(phase(f.attempt), Phase::AtGithub);
    EXPECT_TRUE(f.attempt.expire(T + 10'000s));
    auto s = f.attempt.snapshot();
    EXPECT_EQ(s.phase, Phase::Failed);
    EXPECT_EQ(s.failure, Failure::Expired);
    EXPECT_EQ(f.attempt.ended_at(), T + 3300s);
    EXPECT_EQ(s.expires_at, T + 3300s);
    // expire answers true only for the check that ends the attempt. On one already ended it
    // answers false.
    EXPECT_FALSE(f.attempt.expire(T + 20'000s));
}

TEST(Attempt, FinishingTurnsOutliveTheDeadlineUntilTheirOwnLimit) {
    // A turn that began just before the deadline holds APP_CREATED past it
    // until 120 s after it began, then the attempt expires in that check.
    {
        Flow f;
        f.app_created();
        // Begun at T + 3299 s, this turn has its own limit at T + 3419 s. The checks below fall 1
        // ms before that limit and exactly on it, both after the attempt's deadline at T + 3300 s.
        auto finish = f.attempt.begin_finish(T + 3299s);
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->key.text(), "PEM");
        EXPECT_EQ(finish->label, "octo");
        EXPECT_EQ(finish->turn, 1u);
        f.attempt.expire(T + 3299s + 119'999ms);
        EXPECT_EQ(phase(f.attempt), Phase::AppCreated);
        // A running turn also blocks cancelling, since the turn may be about to store the account.
        EXPECT_EQ(f.attempt.cancel(T + 3300s).error(), Refusal::WrongPhase);
        EXPECT_TRUE(f.attempt.expire(T + 3299s + 120s));
        EXPECT_EQ(f.attempt.snapshot().failure, Failure::Expired);
        // The turn's limit decides when the attempt expires, but the recorded end is still the
        // deadline, 119 s earlier.
        EXPECT_EQ(f.attempt.ended_at(), T + 3300s);
        // The App stays in the snapshot after the failure; the message and the settings address
        // need it to tell the user what to delete.
        EXPECT_EQ(f.attempt.snapshot().app, app());
    }
    // Released: the App and key are handed out again.
    {
        Flow f;
        f.app_created();
        auto finish = f.attempt.begin_finish(T + 10s);
        // While a turn holds the App nothing is waiting, so a second worker cannot pick it up.
        EXPECT_FALSE(f.attempt.waiting_app());
        f.attempt.finished(finish->turn, steps::Released{}, T + 11s);
        auto waiting = f.attempt.waiting_app();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->key.text(), "PEM");
        // Turn numbers rise and are not reused after a release. That is how a late report is told
        // apart from the report of the turn now running.
        EXPECT_EQ(f.attempt.begin_finish(T + 12s)->turn, 2u);
    }
    // A turn overtaken by the 120 s rule still connects when it stored;
    // its other outcomes are dropped.
    {
        Flow f;
        f.app_created();
        auto first = f.attempt.begin_finish(T + 10s);
        // Exactly 120 s after the turn began, the check takes the App away from it. The attempt's
        // own deadline is far off, so it stays in APP_CREATED and a second turn can begin.
        f.attempt.expire(T + 130s);
        auto second = f.attempt.begin_finish(T + 131s);
        // If either of these late reports were obeyed, it would fail the attempt or release the
        // App while the second turn is using it.
        f.attempt.finished(first->turn, steps::FailedWith{Failure::KeyRefused}, T + 132s);
        f.attempt.finished(first->turn, steps::Released{}, T + 132s);
        EXPECT_EQ(phase(f.attempt), Phase::AppCreated);
        auto account = SourceAccountId::make();
        // A stored account is a fact that no later turn can undo, so it is taken even from an
        // overtaken turn. The flag and the account change places between Stored and ShownAccount.
        f.attempt.finished(first->turn, steps::Stored{true, account}, T + 133s);
        auto s = f.attempt.snapshot();
        EXPECT_EQ(s.phase, Phase::Connected);
        EXPECT_EQ(s.account, (shown::ShownAccount{account, true}));
        EXPECT_EQ(f.attempt.ended_at(), T + 133s);
        // This turn was the current one, yet its failure comes too late: an attempt that has ended
        // takes no further outcome.
        f.attempt.finished(second->turn, steps::FailedWith{Failure::KeyRefused}, T + 134s);
        EXPECT_EQ(phase(f.attempt), Phase::Connected);
    }
}

TEST(Attempt, CodeExchangeBeginsOnceAndRecognisesItsState) {
    Flow f;
    f.manifest();
    // None of these three refusals uses up the exchange; the right browser with the right state
    // still gets Begin after them.
    EXPECT_EQ(f.attempt.begin_exchange(std::nullopt, f.creation.text()).error(),
              Refusal::OtherBrowser);
    EXPECT_EQ(f.attempt.begin_exchange(f.browser.text(), f.install.text()).error(),
              Refusal::StateRefused);
    EXPECT_EQ(f.attempt.begin_exchange(f.browser.text(), std::nullopt).error(),
              Refusal::StateRefused);
    EXPECT_EQ(f.attempt.begin_exchange(f.browser.text(), f.creation.text())->exchange,
              steps::Exchange::Begin);
    // The same pair is refused while the exchange runs, then answered SameAgain once the App is
    // made. The code is thus exchanged once, and a repeated return still gets the slug to go on
    // with.
    EXPECT_EQ(f.attempt.begin_exchange(f.browser.text(), f.creation.text()).error(),
              Refusal::WrongPhase);
    ASSERT_TRUE(f.attempt.created(app(), Key("PEM"), f.install.hash()));
    auto again = f.attempt.begin_exchange(f.browser.text(), f.creation.text());
    EXPECT_EQ(again->exchange, steps::Exchange::SameAgain);
    EXPECT_EQ(again->slug, "pelko-app");
    // With the App made, a state that is not the creation state is no longer an error but is
    // reported as Other.
    EXPECT_EQ(f.attempt.begin_exchange(f.browser.text(), f.install.text())->exchange,
              steps::Exchange::Other);
    // The installation return: the bound browser with the installation state.
    auto back = f.attempt.install_return(f.browser.text(), f.install.text());
    EXPECT_TRUE(back.browser_ok && back.accepted);
    EXPECT_FALSE(f.attempt.install_return(f.browser.text(), f.creation.text()).accepted);
    // Cancelled: the bound browser is accepted whatever its state, another not.
    auto cancelled = f.attempt.cancel(T + 5s);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->first);
    EXPECT_EQ(cancelled->second.phase, Phase::Cancelled);
    EXPECT_EQ(cancelled->second.app, app());
    // The snapshot still shows the App, but it is no longer offered for finishing.
    EXPECT_FALSE(f.attempt.waiting_app());
    EXPECT_TRUE(f.attempt.install_return(f.browser.text(), "whatever").accepted);
    // The stranger brings the right installation state, so the browser alone decides here.
    auto stranger = f.attempt.install_return(mint().text(), f.install.text());
    EXPECT_FALSE(stranger.browser_ok || stranger.accepted);
    EXPECT_FALSE(f.attempt.cancel(T + 6s)->first);
}

TEST(Attempt, SnapshotsDifferByTheOwnersLogin) {
    Flow a;
    a.exchanging();
    ASSERT_TRUE(a.attempt.created(app("octo"), Key("PEM"), a.install.hash()));
    auto before = a.attempt.snapshot();
    auto changed = before;
    changed.app->owner_login = "octa";
    // Both copies agree in all but the login. A comparison that skipped that field would make a
    // changed login look like no change.
    EXPECT_NE(before, changed);
}

TEST(Attempts, StartsReplaceOnlyAttemptsWithoutAnApp) {
    auto attempts = Attempts::make(5s, 20s);
    // Started while at GitHub with its exchange running: replaced, and the
    // old attempt's late App is Gone.
    Flow old;
    old.exchanging();
    // The id is read before the attempt is moved into the registry. Only the attempt is moved, so
    // old.install can still be used in the step below.
    auto old_id = old.attempt.id();
    ASSERT_TRUE(attempts.start(std::move(old.attempt), T));
    auto fresh = Attempt::begin(request(), AttemptId::make(), T + 1s);
    auto fresh_id = fresh.id();
    ASSERT_TRUE(attempts.start(std::move(fresh), T + 1s));
    // step looks the attempt up by id. The replaced id gets Gone, so the late App cannot land on
    // the attempt that took its place.
    auto late = attempts.step(old_id, T + 2s, [&](Attempt& a, clock::Instant) {
        return a.created(app(), Key("PEM"), old.install.hash());
    });
    EXPECT_EQ(late.error(), Refusal::Gone);
    EXPECT_EQ(attempts.current(T + 2s)->id, fresh_id);

    // One with its App made answers Busy and stays.
    Flow made;
    made.app_created();
    auto made_id = made.attempt.id();
    // This start is accepted because the attempt held until now has no App yet.
    ASSERT_TRUE(attempts.start(std::move(made.attempt), T + 3s));
    auto busy = attempts.start(Attempt::begin(request(), AttemptId::make(), T + 4s), T + 4s);
    EXPECT_EQ(busy.error(), Refusal::Busy);
    EXPECT_EQ(attempts.current(T + 4s)->id, made_id);
    EXPECT_EQ(attempts.current(T + 4s)->phase, Phase::AppCreated);

    // A FAILED one is replaced at once.
    ASSERT_TRUE(attempts.step(made_id, T + 5s,
                              [](Attempt& a, clock::Instant now) { return a.begin_finish(now); }));
    {
        // The turn number is 1 because the step above began this attempt's first turn. The inner
        // scope destroys the guard before the check, and the outcome given to instead takes the
        // place of the release that a guard dropped without one reports.
        Settle settle(attempts, std::make_shared<test::ManualClock>(T + 6s), made_id, 1);
        settle.instead(steps::FailedWith{Failure::KeyRefused});
    }
    EXPECT_EQ(attempts.current(T + 6s)->failure, Failure::KeyRefused);
    // The failed attempt still has its App, so it is the ended phase that lifts the Busy rule.
    EXPECT_TRUE(attempts.start(Attempt::begin(request(), AttemptId::make(), T + 7s), T + 7s));

    // Forgetting another id changes nothing.
    attempts.forget(made_id, T + 8s);
    EXPECT_TRUE(attempts.current(T + 8s));
}

// The end is the deadline, T + 3300 s, and ten minutes more make T + 3900 s: the attempt is still
// shown 1 ms before that and gone exactly on it.
TEST(Attempts, ForgetsAnEndedAttemptTenMinutesAfterItsEnd) {
    auto attempts = Attempts::make(5s, 20s);
    auto receiver = attempts.subscribe();
    ASSERT_TRUE(attempts.start(Attempt::begin(request(), AttemptId::make(), T), T));
    // Takes the message sent by the start, so that the next one received must be the expiry.
    ASSERT_TRUE(receiver.try_recv());
    // A refused step that finds the attempt expired still broadcasts it.
    auto refused = attempts.step(AttemptId::make(), T + 3300s,
                                 [](Attempt& a, clock::Instant now) { return a.cancel(now); });
    EXPECT_EQ(refused.error(), Refusal::Gone);
    auto sent = receiver.try_recv();
    // There are two layers: the outer one is empty when no message waits, the inner one holds an
    // error when the reader has fallen behind.
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->failure, Failure::Expired);
    EXPECT_TRUE(attempts.current(T + 3900s - 1ms));
    EXPECT_FALSE(attempts.current(T + 3900s));
    // Forgetting happens without a message; a subscriber last heard of the expiry.
    EXPECT_FALSE(receiver.try_recv());
}

TEST(Attempts, SettleActsOnceAndOnlyOnItsOwnAttempt) {
    // The guard reads its time from this clock. T + 20 s is 10 s into the turn, well within its
    // 120 s, so the turn still counts when the guard settles.
    auto clock = std::make_shared<test::ManualClock>(T + 20s);
    auto attempts = Attempts::make(5s, 20s);
    Flow f;
    f.app_created();
    auto id = f.attempt.id();
    ASSERT_TRUE(attempts.start(std::move(f.attempt), T + 10s));
    auto turn = attempts.step(id, T + 10s,
                              [](Attempt& a, clock::Instant now) { return a.begin_finish(now); });
    ASSERT_TRUE(turn);
    {
        // Dropped without an outcome: released, the App waits again.
        Settle settle(attempts, clock, id, turn->turn);
        // The move hands over the duty to settle. Both guards end with this scope, and the one
        // moved from must do nothing.
        Settle moved(std::move(settle));
    }
    // The outer result tells whether the step was allowed, the inner optional whether an App
    // waits. Both must hold, hence the double test below.
    auto waiting = attempts.step(id, T + 21s, [](Attempt& a, clock::Instant) {
        return Step<std::optional<steps::Waiting>>(a.waiting_app());
    });
    ASSERT_TRUE(waiting && *waiting);

    // A guard dropped after its attempt was replaced touches nothing.
    auto second = attempts.step(id, T + 21s,
                                [](Attempt& a, clock::Instant now) { return a.begin_finish(now); });
    ASSERT_TRUE(second);
    Settle late(attempts, clock, id, second->turn);
    late.instead(steps::Stored{false, SourceAccountId::make()});
    // The attempt has its App and a running turn, so a new start would be answered Busy. It has to
    // be forgotten before the replacement can come in.
    attempts.forget(id, T + 22s);
    auto replacement = AttemptId::make();
    ASSERT_TRUE(attempts.start(Attempt::begin(request(), replacement, T + 22s), T + 22s));
    { auto gone = std::move(late); }
    EXPECT_EQ(attempts.current(T + 23s)->phase, Phase::WaitingForBrowser);
}

// Each start sends one message, and none of these attempts has an App, so each replaces the one
// before. The feed keeps 32: of 40 messages the oldest 8 are lost.
TEST(Attempts, AReaderFortyBehindGetsTheLastThirtyTwo) {
    auto attempts = Attempts::make(5s, 20s);
    auto receiver = attempts.subscribe();
    std::vector<AttemptId> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(AttemptId::make());
        ASSERT_TRUE(attempts.start(Attempt::begin(request(), ids.back(), T), T));
    }
    auto first = receiver.try_recv();
    ASSERT_TRUE(first && !*first);
    // The gap is reported once, ahead of the messages that remain. Reading then goes on from the
    // ninth id, ids[8], in the order of the starts.
    EXPECT_EQ(std::get<runtime::Lagged>(first->error()).missed, 8u);
    for (int i = 8; i < 40; ++i) {
        auto next = receiver.try_recv();
        ASSERT_TRUE(next && *next);
        EXPECT_EQ((*next)->id, ids[i]);
    }
    EXPECT_FALSE(receiver.try_recv());
}

TEST(Attempts, EndedWithinAnswersAtOnceForAnEndedOrReplacedAttempt) {
    auto clock = std::make_shared<test::ManualClock>(T);
    auto attempts = Attempts::make(5s, 20s);
    boost::asio::io_context io;
    // An io_context that has run out of work stays stopped until restart, so without that call a
    // second use would run nothing. run returns when the coroutine is done, so get finds its
    // result ready.
    auto run = [&](AttemptId id) {
        auto done =
            boost::asio::co_spawn(io, attempts.ended_within(id, clock), boost::asio::use_future);
        io.restart();
        io.run();
        return done.get();
    };
    auto id = AttemptId::make();
    ASSERT_TRUE(attempts.start(Attempt::begin(request(), id, T), T));
    // The clock is never moved in this test, so the answers below cannot come from a time limit
    // running out.
    ASSERT_TRUE(attempts.step(id, T, [](Attempt& a, clock::Instant now) { return a.cancel(now); }));
    EXPECT_EQ(run(id), Phase::Cancelled);
    ASSERT_TRUE(attempts.start(Attempt::begin(request(), AttemptId::make(), T), T));
    // The cancelled attempt has been replaced, so its phase is no longer known and the answer is
    // empty.
    EXPECT_EQ(run(id), std::nullopt);
    // A wake given while nobody waits is kept for the next waiter.
    attempts.wake();
    attempts.wake();
    // The waiter starts only after both wakes were given, so it can finish only on one that was
    // kept.
    auto woken = boost::asio::co_spawn(io, attempts.woken(), boost::asio::use_future);
    io.restart();
    io.run();
    woken.get();
}

TEST(Words, EveryPhaseAndFailureHasItsSentenceAndCleanupAddress) {
    // Shared by the failures after which an App may exist on GitHub although the hub does not know
    // its name.
    const std::string hint = "If GitHub lists a new App that starts with \"pelko-\", delete it.";
    struct Case {
        Phase phase;
        std::optional<Failure> failure;
        bool app_known;
        bool first_sync;
        std::string message;
        std::optional<std::string> url;
    };
    const std::string app_url = "https://github.test/settings/apps/pelko-app/advanced";
    const std::string list_url = "https://github.test/settings/apps";
    // A known App gives the address of its own page. Without one, a refused exchange, an
    // unreachable GitHub and a refused key lead to the list of Apps. A plain expiry, and a failure
    // without a recorded reason, give no address.
    const Case cases[] = {
        {Phase::WaitingForBrowser, {}, true, false, "Opening GitHub in your browser.", {}},
        {Phase::AtGithub,
         {},
         false,
         false,
         "Waiting for you on GitHub. Press \"Create GitHub App\". If GitHub says the name is "
         "taken, change the name there and press it again.",
         {}},
        {Phase::AppCreated,
         {},
         true,
         false,
         "The App pelko-app is made. Press Install on GitHub.",
         {}},
        {Phase::AppCreated,
         {},
         false,
         false,
         "The App for Pelko is made. Press Install on GitHub.",
         {}},
        {Phase::Connected, {}, true, true, "GitHub is connected. The first sync has started.", {}},
        {Phase::Connected,
         {},
         true,
         false,
         "GitHub is connected. Projects is off, so Pelko does not read it yet. Set Projects on "
         "in Settings > Extensions.",
         {}},
        {Phase::Cancelled,
         {},
         true,
         false,
         "Cancelled. The App pelko-app is still on GitHub. Delete it there.",
         app_url},
        {Phase::Cancelled, {}, false, false, "Cancelled.", {}},
        {Phase::Failed, Failure::Expired, true, false,
         "The App pelko-app was made but not installed in time. Pelko does not use it. Delete "
         "it on GitHub, then start again.",
         app_url},
        {Phase::Failed,
         Failure::Expired,
         false,
         false,
         "The connection was not finished in time. Press Connect GitHub to start again.",
         {}},
        {Phase::Failed, Failure::ExchangeRefused, true, false,
         "GitHub did not accept the reply from its page. Start again. " + hint, app_url},
        {Phase::Failed, Failure::ExchangeRefused, false, false,
         "GitHub did not accept the reply from its page. Start again. " + hint, list_url},
        {Phase::Failed, Failure::GithubUnreachable, false, false,
         "The hub could not reach GitHub to finish making the App. Start again. " + hint, list_url},
        {Phase::Failed, Failure::ReplyUnusable, true, false,
         "GitHub's reply could not be used. Delete the App pelko-app on GitHub, then start "
         "again.",
         app_url},
        {Phase::Failed,
         {},
         false,
         false,
         "GitHub's reply could not be used. Start again. " + hint,
         {}},
        {Phase::Failed, Failure::KeyRefused, true, false,
         "GitHub refused the new App's key. Delete the App pelko-app on GitHub, then start "
         "again.",
         app_url},
        {Phase::Failed, Failure::KeyRefused, false, false,
         "GitHub refused the new App's key. Delete the App it made on GitHub, then start again.",
         list_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        shown::Snapshot s;
        s.phase = c.phase;
        s.failure = c.failure;
        if (c.app_known) {
            s.app = app();
        }
        // The account is set only for CONNECTED, so the first_sync column has no effect in the
        // other rows.
        if (c.phase == Phase::Connected) {
            s.account = shown::ShownAccount{SourceAccountId::make(), c.first_sync};
        }
        EXPECT_EQ(words::message(s), c.message);
        EXPECT_EQ(words::settings_url(s, "https://github.test"), c.url);
    }
    // An organisation's App, and one whose login is not well formed.
    shown::Snapshot s;
    s.phase = Phase::Cancelled;
    s.app = shown::App{1, "pelko-x", 2, true, "acme"};
    EXPECT_EQ(words::settings_url(s, "https://github.test"),
              "https://github.test/organizations/acme/settings/apps/pelko-x/advanced");
    // A login cannot start with a hyphen. The name is left out of the address, which falls back to
    // the personal form although the App is marked as an organisation's.
    s.app->owner_login = "-acme";
    EXPECT_EQ(words::settings_url(s, "https://github.test"),
              "https://github.test/settings/apps/pelko-x/advanced");
}

TEST(Pages, AreTheFrameAroundTheirContent) {
    // The frame's look is checked in a browser beside the front end's; here,
    // that each page is its content in one and the same frame.
    const std::string body = "<body><main><h1>Connect GitHub to Pelko</h1>";
    const std::string tail = "</main></body></html>";
    // The page must match exactly from the body on, and its head must equal that of the StepDone
    // notice. The npos test has to come before the substr calls, which would otherwise work with a
    // position that wrapped round.
    const auto framed = [&](const std::string& page, const std::string& content) {
        const auto at = page.find(body);
        return page.starts_with("<!doctype html><html lang=\"en\"><head>") &&
               at != std::string::npos && page.substr(at + body.size()) == content + tail &&
               page.substr(0, at) == pages::notice(pages::Notice::StepDone).substr(0, at);
    };
    EXPECT_TRUE(framed(pages::notice(pages::Notice::ElsewhereOrOld),
                       "<p>This page belongs to a GitHub connection in another browser, or the "
                       "link is old. Go back to Pelko.</p>"));
    EXPECT_TRUE(framed(pages::entry(),
                       "<p>Pelko makes a GitHub App in your account and keeps its key in the hub. "
                       "Continue in a browser that is signed in to Pelko.</p><form method=\"post\" "
                       "action=\"/connect/github/open\"><button type=\"submit\">Continue to "
                       "GitHub</button></form>"));
    // The address and the manifest both stand inside quoted attributes, so &, quotes and angle
    // brackets are escaped; the browser turns them back before it sends the form. The button
    // remains for a browser that does not run the script.
    EXPECT_TRUE(framed(pages::to_github("https://github.test/settings/apps/new?state=S&x=1",
                                        "{\"name\":\"a'<b>\"}"),
                       "<p>Sending you to GitHub\u2026</p><form method=\"post\" "
                       "action=\"https://github.test/settings/apps/new?state=S&amp;x=1\"><input "
                       "type=\"hidden\" name=\"manifest\" "
                       "value=\"{&quot;name&quot;:&quot;a&#39;&lt;b&gt;&quot;}\"><button "
                       "type=\"submit\">Continue to "
                       "GitHub</button></form><script>document.forms[0].submit();</script>"));
    // The browser runs an inline script only if the digest of its exact text is listed here. Any
    // change to the page's script, even a space, needs a new digest, or the form no longer submits
    // itself. form-action lets the form go to the given GitHub address only.
    EXPECT_EQ(pages::to_github_policy("https://github.test"),
              "default-src 'none'; script-src "
              "'sha256-8lDeP0UDwCO6/RhblgeH/ctdBzjVpJxrXizsnIk3cEQ='; style-src "
              "'unsafe-inline'; form-action https://github.test; base-uri 'none'; "
              "frame-ancestors 'none'");
}

TEST(Query, GivesOneParameterAsWritten) {
    struct Case {
        std::optional<std::string> query;
        std::optional<std::string_view> value;
    };
    // Names are compared exactly, by case and without decoding, and values come back undecoded
    // too. A parameter given twice counts as absent even when both values agree. The last two rows
    // are the size limit: "ticket=" is 7 bytes, so 4089 more make 4096, which is read, and 4090
    // make 4097, which is not.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"ticket=abc", "abc"},
        {"a=1&ticket=abc&b", "abc"},
        {"ticket", ""},
        {"ticket=", ""},
        {"ticket=a=b", "a=b"},
        {"ticket=abc&ticket=abc", std::nullopt},
        {"ticket=a%2Db+c", "a%2Db+c"},
        {"tick%65t=abc", std::nullopt},
        {"&&ticket=x&", "x"},
        {"Ticket=abc", std::nullopt},
        {"ticket=" + std::string(4089, 'x'), std::string_view{}},
        {"ticket=" + std::string(4090, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters so that a failure in the long rows stays readable.
        SCOPED_TRACE(c.query.value_or("(none)").substr(0, 40));
        std::optional<std::string_view> q;
        if (c.query) {
            q = *c.query;
        }
        auto got = query::value(q, "ticket");
        // The table cannot hold a view of this row's long value, because the string it was built
        // from is gone once the row is made. Only the length is checked.
        if (c.query && c.query->size() == 4096) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), 4089u);
        } else {
            EXPECT_EQ(got, c.value);
        }
    }
}

TEST(WatchPace, DoublesWhileUnreachableUpToFiveMinutesAndNeverLetsAWakeAskSooner) {
    using namespace std::chrono_literals;
    // The fields are the base interval, the instant of the last ask and the number of doublings.
    installation::Pace pace{5s, std::nullopt, 0};
    const clock::Instant t0{std::chrono::seconds{1'700'000'000}};
    EXPECT_TRUE(pace.woken_may_ask(t0));  // never asked yet
    // Each unreachable answer doubles the 5 s base: six waits lead up to 160 s, and the next would
    // be 320 s, which is cut to 300 s.
    const std::chrono::seconds waits[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
    for (auto wait : waits) {
        EXPECT_EQ(pace.wait(), wait);
        pace.asked(t0, true);
    }
    // One answer from GitHub clears the doublings at once; the wait does not shrink step by step.
    pace.asked(t0, false);
    EXPECT_EQ(pace.wait(), 5s);
    // A wake 2 s after an ask waits; 5 s after it asks.
    EXPECT_FALSE(pace.woken_may_ask(t0 + 2s));
    EXPECT_TRUE(pace.woken_may_ask(t0 + 5s));
    // Past 31 doublings or a product too large, the longest wait; a base
    // above five minutes is its own ceiling; a sum past the clock's range
    // never asks.
    pace.doublings = 40;
    EXPECT_EQ(pace.wait(), 300s);
    // Three doublings of an hour would be eight hours. The ceiling is the larger of five minutes
    // and the base, so the wait stays at one hour.
    installation::Pace slow{std::chrono::hours(1), std::nullopt, 3};
    EXPECT_EQ(slow.wait(), std::chrono::hours(1));
    // Half the range doubled twice does not fit in the duration type, so the wait must be limited
    // without doing that multiplication. Adding the wait to a last ask 1 s before the clock's end
    // would overflow as well, and the answer is then no.
    installation::Pace huge{std::chrono::steady_clock::duration::max() / 2,
                            clock::Instant::max() - 1s, 2};
    EXPECT_EQ(huge.wait(), huge.interval);
    EXPECT_FALSE(huge.woken_may_ask(clock::Instant::max() - 1s));
}

TEST(ConnectTrail, EntriesNameTheSettingAndCarryNoSecrets) {
    auto started = trail::started(std::nullopt, std::nullopt, fleet::events::ActorKind::User);
    EXPECT_EQ(started.message, "A GitHub connection was started.");
    EXPECT_EQ(started.action, fleet::events::AuditAction::Start);
    EXPECT_EQ(started.target.kind, fleet::events::AuditTarget::Kind::Setting);
    EXPECT_EQ(started.target.setting, "sources.github.connect");
    // An absent label or organisation is written as null and not left out, so each start entry has
    // the same three fields.
    EXPECT_EQ(boost::json::serialize(started.change),
              R"({"label":null,"organisation":null,"actor":"user"})");
    auto for_org = trail::started("ci", "acme", fleet::events::ActorKind::Agent);
    EXPECT_EQ(boost::json::serialize(for_org.change),
              R"({"label":"ci","organisation":"acme","actor":"agent"})");
    auto cancelled = trail::cancelled();
    EXPECT_EQ(cancelled.action, fleet::events::AuditAction::Cancel);
    EXPECT_EQ(boost::json::serialize(cancelled.change), "{}");
    auto made = trail::app_created(shown::App{123456, "pelko-app", 7, false, "octo"});
    EXPECT_EQ(made.message, "A GitHub App was made for Pelko.");
    EXPECT_EQ(made.action, fleet::events::AuditAction::Create);
    // The entry takes only the id, slug and owner's login from the App. The id is written as a
    // string, and since the whole text is compared, the order of the fields counts too.
    EXPECT_EQ(boost::json::serialize(made.change),
              R"({"appId":"123456","slug":"pelko-app","ownerLogin":"octo"})");
}

}  // namespace
}  // namespace hub::engine::sources::registration
