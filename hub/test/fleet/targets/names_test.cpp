// Name look-ups against a DNS server of the test's own, which this test
// program's own mount namespace names in its resolv.conf: names that answer
// are served while many others stall, askers of one name at once share one
// query, a look-up every asker gave up ends, and the system resolver is
// asked only where nsswitch.conf names more than the hosts file and DNS,
// within what is left of the look-up's limit.

#include "fleet/targets/names.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleet/checks/probe/probe.hpp"
#include "fleet/sessions/connection_test/reach.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/test_dns.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::targets::names {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::TestDns;
using Answer = std::expected<std::vector<IpAddr>, TargetError>;

constexpr auto kAskedLimit = std::chrono::seconds(10);
// How long a name only another source knows may take beside look-ups that
// stall: it is answered at once, where it waited the look-up's whole limit
// behind them.
constexpr auto kOtherSourceLimit = std::chrono::seconds(1);
// What a look-up may take past its limit before it is late: its own steps
// after the limit's end, and this program's beside a busy machine.
constexpr auto kLimitSlack = std::chrono::seconds(2);
// How long an asker that gives up waits first.
constexpr auto kGiveUpAfter = std::chrono::milliseconds(200);

IpAddr ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Answers of look-ups started at once on the runtime's lanes, in the order
// the askers were started. What the askers write outlives this record, for
// askers still waiting when the test ends.
class Askers {
  public:
    explicit Askers(runtime::Runtime& rt) : rt_(rt), state_(std::make_shared<State>()) {}

    void start(std::string name) { start_with(std::move(name), std::nullopt); }
    void start_giving_up(std::string name) { start_with(std::move(name), kGiveUpAfter); }

    // How many have joined their look-up, and how many have their answer.
    std::size_t joined() const { return state_->joined.load(); }
    std::size_t ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->ended;
    }
    // Waits until every asker has ended; false at the limit.
    bool wait_all(std::chrono::seconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (ended() < started_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ended() == started_;
    }
    // Whether no asker holds what they write any more: each has ended or
    // been destroyed.
    bool all_gone() const { return state_.use_count() == 1; }
    // An asker's answer; empty while it waits or when it gave up.
    std::optional<Answer> answer(std::size_t i) const {
        std::lock_guard lock(state_->mutex);
        return state_->answers.at(i);
    }

  private:
    struct State {
        std::atomic<std::size_t> joined{0};
        std::mutex mutex;
        std::vector<std::optional<Answer>> answers;
        std::size_t ended = 0;
    };

    void start_with(std::string name, std::optional<std::chrono::milliseconds> give_up) {
        const std::size_t i = started_++;
        {
            std::lock_guard lock(state_->mutex);
            state_->answers.emplace_back();
        }
        const auto& lanes = rt_.lanes();
        auto ask = asked(state_, std::move(name), give_up);
        asio::co_spawn(lanes[i % lanes.size()], std::move(ask),
                       [state = state_, i](std::exception_ptr, std::optional<Answer> got) {
                           std::lock_guard lock(state->mutex);
                           state->answers[i] = std::move(got);
                           ++state->ended;
                       });
    }

    static asio::awaitable<std::optional<Answer>> asked(
        std::shared_ptr<State> state, std::string name,
        std::optional<std::chrono::milliseconds> give_up) {
        // Nothing suspends between the count and the asker's joining.
        state->joined.fetch_add(1);
        if (!give_up) {
            co_return co_await resolve(std::move(name));
        }
        auto bounded = co_await runtime::timeout(*give_up, resolve(std::move(name)));
        if (!bounded) {
            co_return std::nullopt;
        }
        co_return std::move(*bounded);
    }

    runtime::Runtime& rt_;
    std::shared_ptr<State> state_;
    std::size_t started_ = 0;
};

class Names : public ::testing::Test {
  protected:
    // One server and one mount namespace for the whole program: the
    // namespace is taken before any thread is made, so every thread of
    // the program sees the files bound here.
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            return;
        }
        dns_ = new TestDns({{"known.names.test", "198.51.100.7"},
                            {"held.names.test", "198.51.100.8"},
                            {"again-files-dns.names.test", "198.51.100.9"},
                            {"again-action.names.test", "198.51.100.9"},
                            {"again-more.names.test", "198.51.100.9"}});
        folder_ = fs::temp_directory_path() / fmt::format("pelko-names-{}", ::getpid());
        fs::create_directories(folder_);
        std::ofstream(folder_ / "resolv.conf") << dns_->resolv_conf(30);
        std::ofstream(folder_ / "nsswitch.conf") << "hosts: files dns\n";
        const std::string hesiod = test_support::hesiod_module();
        ::setenv(test_support::other_source_log_variable, other_source_log().c_str(), 1);
        bound_ = !hesiod.empty() && ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount((folder_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                         nullptr) == 0 &&
                 ::mount((folder_ / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr,
                         MS_BIND, nullptr) == 0 &&
                 ::mount(PELKO_NSS_STANDIN, hesiod.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    static void TearDownTestSuite() {
        delete dns_;
        fs::remove_all(folder_);
    }
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        ASSERT_TRUE(bound_) << "no mount namespace of the test's own";
        ASSERT_FALSE(dns_->address().empty()) << "the test's DNS server could not bind";
    }

    static std::string other_source_log() { return (folder_ / "other-source.log").string(); }

    // Rewritten in place: the bound file is the same one.
    static void set_nsswitch(const std::string& hosts) {
        std::ofstream(folder_ / "nsswitch.conf", std::ios::trunc) << "hosts: " << hosts << "\n";
    }

    static TestDns* dns_;
    static fs::path folder_;
    static bool bound_;
};

TestDns* Names::dns_ = nullptr;
fs::path Names::folder_;
bool Names::bound_ = false;

TEST_F(Names, ServeTheHostsFileAndAnsweringNamesWhileManyOthersStall) {
    runtime::Runtime rt({.workers = 2, .lanes = 2});
    Askers stalled(rt);
    constexpr std::size_t kStalled = 64;
    for (std::size_t i = 0; i < kStalled; ++i) {
        stalled.start(fmt::format("stall-{}.names.test", i));
    }
    ASSERT_TRUE(dns_->wait_for_names("stall-", kStalled, 1, kAskedLimit));

    struct Case {
        const char* name;
        const char* address;  // among the answer's
    } cases[] = {{"localhost", "127.0.0.1"},
                 {"known.names.test", "198.51.100.7"},
                 {"Known.Names.TEST", "198.51.100.7"}};
    for (const Case& c : cases) {
        auto got = rt.block_on(resolve(c.name));
        ASSERT_TRUE(got) << c.name << ": " << display(got.error());
        EXPECT_NE(std::find(got->begin(), got->end(), ip(c.address)), got->end()) << c.name;
    }
    EXPECT_EQ(stalled.ended(), 0u) << "served before any stalled look-up ended";
    auto unknown = rt.block_on(resolve("absent.names.test"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), TargetError::Unresolved);
}

TEST_F(Names, ShareOneQueryAndItsAnswerAmongAskersOfOneNameAtOnce) {
    runtime::Runtime rt({.workers = 2, .lanes = 3});
    Askers askers(rt);
    constexpr std::size_t kAskers = 30;
    for (std::size_t i = 0; i < kAskers; ++i) {
        askers.start("held.names.test");
    }
    ASSERT_TRUE(dns_->wait_for_names("held.", 1, 1, kAskedLimit));
    const auto until = std::chrono::steady_clock::now() + kAskedLimit;
    while (askers.joined() < kAskers && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(askers.joined(), kAskers);
    dns_->release();
    ASSERT_TRUE(askers.wait_all(kAskedLimit));
    for (std::size_t i = 0; i < kAskers; ++i) {
        const auto got = askers.answer(i);
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(**got, std::vector<IpAddr>{ip("198.51.100.8")}) << i;
    }
    EXPECT_EQ(dns_->names_asked("held.", 2), 0u) << "one query of each type for all";
}

TEST_F(Names, AskAgainOnceEveryAskerOfALookUpHasGivenUp) {
    runtime::Runtime rt({.workers = 2, .lanes = 2});
    Askers first(rt);
    for (int i = 0; i < 5; ++i) {
        first.start_giving_up("stall-given-up.names.test");
    }
    ASSERT_TRUE(first.wait_all(kAskedLimit));
    ASSERT_TRUE(dns_->wait_for_names("stall-given-up.", 1, 1, kAskedLimit));
    // A look-up still under way would take the next asker in, unasked.
    Askers next(rt);
    next.start_giving_up("stall-given-up.names.test");
    EXPECT_TRUE(dns_->wait_for_names("stall-given-up.", 1, 2, kAskedLimit));
    ASSERT_TRUE(next.wait_all(kAskedLimit));
}

// A look-up's sockets are closed once it has ended, however it ended:
// answered, unknown to the server, or given up while the server held it.
TEST_F(Names, CloseTheirSocketsOnceTheirLookUpsEnd) {
    runtime::Runtime rt({.workers = 2, .lanes = 2});
    constexpr std::size_t kEach = 20;
    const auto round = [&](const std::string& tag) {
        Askers askers(rt);
        for (std::size_t i = 0; i < kEach; ++i) {
            askers.start("known.names.test");
            askers.start(fmt::format("absent-{}-{}.names.test", tag, i));
            askers.start_giving_up(fmt::format("stall-{}-{}.names.test", tag, i));
        }
        ASSERT_TRUE(askers.wait_all(kAskedLimit));
        ASSERT_TRUE(dns_->wait_for_names("stall-" + tag + "-", kEach, 1, kAskedLimit));
    };
    // The first round leaves what the runtime makes on first use (its
    // timers' descriptors, the names' strands' contexts).
    round("first");
    const std::size_t before = open_descriptors();
    round("second");
    // The given-up look-ups close their channels as their coroutines end,
    // just after their askers have their answer.
    const auto until = std::chrono::steady_clock::now() + kAskedLimit;
    while (open_descriptors() != before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_descriptors(), before);
}

// The names DNS does not know are asked of the system resolver where the
// hosts line names more sources, and there of those sources alone: its own
// DNS step, which would ask the servers that said "no such name" again, is
// left out.
TEST_F(Names, AskTheSystemResolverOnlyWhereNsswitchNamesMoreSources) {
    runtime::Runtime rt({.workers = 2});
    struct Case {
        const char* hosts;
        const char* name;   // not known to DNS when first asked
        const char* found;  // the address, if any
    } cases[] = {
        {"files dns", "again-files-dns.names.test", nullptr},
        {"files dns [NOTFOUND=return]", "again-action.names.test", nullptr},
        // A source glibc does not find, as on a machine without it: DNS,
        // which would answer a second time, is not asked again.
        {"files dns mymachines", "again-more.names.test", nullptr},
        // The stand-in source, after DNS and before it.
        {"files dns hesiod", test_support::other_source_name, test_support::other_source_address},
        {"files hesiod dns", test_support::other_source_name, test_support::other_source_address},
        {"files mymachines [NOTFOUND=return] dns hesiod", test_support::other_source_name,
         test_support::other_source_address},
    };
    for (const Case& c : cases) {
        set_nsswitch(c.hosts);
        auto got = rt.block_on(resolve(c.name));
        if (c.found == nullptr) {
            ASSERT_FALSE(got) << c.hosts;
            EXPECT_EQ(got.error(), TargetError::Unresolved) << c.hosts;
            continue;
        }
        ASSERT_TRUE(got) << c.hosts << ": " << display(got.error());
        EXPECT_EQ(*got, std::vector<IpAddr>{ip(c.found)}) << c.hosts;
    }
    set_nsswitch("files dns");
    EXPECT_EQ(dns_->names_asked("again-", 2), 0u) << "DNS asked again by the system resolver";
}

// Names DNS says "no such name" to and then never answers, asked of the
// system resolver by many askers at once, hold none of its workers: a name
// only another source knows is answered beside them at once.
TEST_F(Names, AnswerANameAnotherSourceKnowsBesideManyThatDnsStallsForTheSystemResolver) {
    set_nsswitch("files hesiod dns");
    runtime::Runtime rt({.workers = 2, .lanes = 2});
    Askers late(rt);
    constexpr std::size_t kLate = 64;
    for (std::size_t i = 0; i < kLate; ++i) {
        late.start(fmt::format("late-crowd-{}.names.test", i));
    }
    ASSERT_TRUE(dns_->wait_for_names("late-crowd-", kLate, 1, kAskedLimit));
    Askers other(rt);
    other.start(test_support::other_source_name);
    const bool answered = other.wait_all(kOtherSourceLimit);
    const bool all_ended = late.wait_all(kAskedLimit);
    set_nsswitch("files dns");
    ASSERT_TRUE(answered) << "the other source's name waited behind the stalled ones";
    const auto got = other.answer(0);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, std::vector<IpAddr>{ip(test_support::other_source_address)});
    ASSERT_TRUE(all_ended);
    for (std::size_t i = 0; i < kLate; ++i) {
        const auto failed = late.answer(i);
        ASSERT_TRUE(failed && !*failed) << i;
        EXPECT_EQ(failed->error(), TargetError::Unresolved) << i;
    }
    EXPECT_EQ(dns_->names_asked("late-crowd-", 2), 0u) << "DNS asked again by the system resolver";
}

// A runtime that ends while look-ups are under way (the hub's end) lets
// their askers go, those that started a look-up and those that joined it:
// they and the look-up no longer hold each other for ever.
TEST_F(Names, LetTheirAskersGoWhenTheirRuntimeEndsWithTheLookUpsUnderWay) {
    std::optional<runtime::Runtime> rt(std::in_place,
                                       runtime::RuntimeOptions{.workers = 2, .lanes = 2});
    Askers askers(*rt);
    for (int i = 0; i < 3; ++i) {
        askers.start("stall-at-the-end.names.test");
        askers.start(fmt::format("stall-at-the-end-{}.names.test", i));
    }
    ASSERT_TRUE(dns_->wait_for_names("stall-at-the-end", 4, 1, kAskedLimit));
    const auto until = std::chrono::steady_clock::now() + kAskedLimit;
    while (askers.joined() < 6 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rt.reset();
    EXPECT_EQ(askers.ended(), 0u);
    EXPECT_TRUE(askers.all_gone());
}

// DNS says "no such name" late in the limit, and the system resolver, asked
// then, waits on another source that stalls: the look-up ends with the
// limit it began with, not a new one from the system resolver's start.
TEST_F(Names, EndWithinTheirLimitWhenTheSystemResolverStallsAfterALateNoSuchName) {
    set_nsswitch("files dns hesiod");
    runtime::Runtime rt({.workers = 2, .lanes = 1});
    Askers askers(rt);
    askers.start("slow-sourcestall.names.test");
    // The system resolver asks the other source, which waits.
    EXPECT_TRUE(test_support::wait_for_other_source(other_source_log(), "slow-sourcestall.", 1,
                                                    kAskedLimit));
    const bool ended = askers.wait_all(name_limit + kLimitSlack - TestDns::slow_answer);
    set_nsswitch("files dns");
    ASSERT_TRUE(ended) << "the look-up ran past its limit";
    const auto got = askers.answer(0);
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), TargetError::NotInTime);
}

// A server that answers truncated over UDP and never over TCP leaves, once
// resolv.conf's own time-out (shorter than the look-up's limit here) has
// passed, a name that did not resolve in time, not one that does not exist.
TEST_F(Names, SayANameWhoseServerNeverAnswersOverTcpDidNotResolveInTime) {
    std::ofstream(folder_ / "resolv.conf", std::ios::trunc) << dns_->resolv_conf(2);
    runtime::Runtime rt({.workers = 2});
    auto got = rt.block_on(resolve("truncated-then-stalled.names.test"));
    std::ofstream(folder_ / "resolv.conf", std::ios::trunc) << dns_->resolv_conf(30);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), TargetError::NotInTime);
}

// A check whose own limit (shorter than the look-up's) passes while its
// target's name is still looked up failed for its name, whatever its type.
TEST_F(Names, ChecksCutShortWhileTheirNameIsLookedUpSayTheNameDidNotResolve) {
    namespace config = checks::config;
    constexpr std::uint32_t kCheckLimitMs = 300;
    const config::CheckConfig kinds[] = {
        config::CheckConfig{config::Icmp{.timeoutMs = kCheckLimitMs}},
        config::CheckConfig{config::Tcp{.port = 22, .timeoutMs = kCheckLimitMs}},
        config::CheckConfig{config::Tls{.port = 443, .timeoutMs = kCheckLimitMs}},
    };
    runtime::Runtime rt({.workers = 2});
    for (const auto& kind : kinds) {
        checks::probe::ProbeEnv env(AddressPolicy{}, clock::Instant{});
        auto got = rt.block_on(
            checks::probe::probe("stall-checked.names.test", kind, std::move(env), nullptr));
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.message, "the name did not resolve") << "check type " << kind.value.index();
    }
}

// A connection test looks its host up first, within the test's limit: the
// answer is what the probe then connects to, and a look-up the limit cuts
// short is the name's failure.
TEST_F(Names, GiveAConnectionTestItsHostsAnswerOrItsNamesFailure) {
    namespace connection_test = sessions::connection_test;
    runtime::Runtime rt({.workers = 2});
    auto known = rt.block_on(connection_test::reach::look_up("Known.Names.TEST", kAskedLimit));
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, (Overrides{{"known.names.test", {ip("198.51.100.7")}}}));
    for (const char* name : {"absent-tested.names.test", "stall-tested.names.test"}) {
        auto failed =
            rt.block_on(connection_test::reach::look_up(name, std::chrono::milliseconds(300)));
        ASSERT_FALSE(failed) << name;
        EXPECT_EQ(failed.error(), connection_test::Failure::DoesNotResolve) << name;
    }
}

}  // namespace
}  // namespace hub::fleet::targets::names
