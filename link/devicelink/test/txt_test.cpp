// TXT look-ups against a real nsd in a test host, through the resolv.conf
// that `ip netns exec` would give a program in that host.

#include "devicelink/txt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace pelko::link::devicelink {
namespace {

namespace fs = std::filesystem;
using pelko::testing::NetnsHost;
// Bounds the look-ups that go to a running nsd; the test with the silent host passes its own
// shorter limit instead.
constexpr auto lookup_limit = std::chrono::seconds(5);
constexpr auto nsd_start_limit = std::chrono::seconds(10);

// One character-string in a TXT record holds at most 255 bytes, because its length is a single
// byte. The long record therefore needs two strings, and a correct look-up gives back 255 + 100 =
// 355 characters in one text.
const std::string long_first(255, 'a');
const std::string long_second(100, 'b');

// Names without a final dot are completed with $ORIGIN. The name "two" has two records, one of
// them split, so "sec" and "ond" must come back as "second" with nothing between them.
std::string zone() {
    return "$ORIGIN hub.test.\n"
           "$TTL 300\n"
           "@ IN SOA ns.hub.test. admin.hub.test. 1 3600 600 86400 300\n"
           "@ IN NS ns\n"
           "ns IN A 192.0.2.53\n"
           "_pelko-link.one IN TXT \"tcOne\"\n"
           "_pelko-link.two IN TXT \"first\"\n"
           "_pelko-link.two IN TXT \"sec\" \"ond\"\n"
           "_pelko-link.long IN TXT \"" +
           long_first + "\" \"" + long_second +
           "\"\n"
           "_pelko-link.none IN A 192.0.2.1\n";
}

// A file that does not exist yet reads as an empty string, which lets the constructor poll the log
// before nsd has created it.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// nsd answering for hub.test on port 53 of a fresh test host, and that
// host's resolv.conf naming it.
class NsdHost {
  public:
    NsdHost() {
        dir_ = fs::temp_directory_path() / ("pelko-link-nsd-" + host_.name());
        fs::create_directories(dir_);
        // The unnamed stream closes at the end of its statement, so the zone is on disk before nsd
        // is started below.
        std::ofstream(dir_ / "hub.test.zone") << zone();
        std::ofstream(dir_ / "nsd.conf")
            << "server:\n  ip-address: " << host_.address() << "\n  port: 53\n"
            << "  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << dir_.string() << "\"\n"
            << "  database: \"\"\n  zonelistfile: \"" << (dir_ / "zone.list").string() << "\"\n"
            << "  xfrdfile: \"" << (dir_ / "xfrd.state").string() << "\"\n"
            << "  xfrdir: \"" << dir_.string() << "\"\n"
            << "  pidfile: \"" << (dir_ / "nsd.pid").string() << "\"\n"
            << "  logfile: \"" << (dir_ / "nsd.log").string() << "\"\n  verbosity: 2\n"
            << "remote-control:\n  control-enable: no\n"
            << "zone:\n  name: hub.test\n  zonefile: hub.test.zone\n";
        etc_ = fs::path("/etc/netns") / host_.name();
        fs::create_directories(etc_);
        std::ofstream(etc_ / "resolv.conf") << "nameserver " << host_.address() << "\n";
        // With exec, nsd takes the place of the shell that runs the line, and -d keeps it in the
        // foreground. Both configuration files must be complete by now.
        host_.spawn("exec nsd -d -c " + (dir_ / "nsd.conf").string());
        const auto until = std::chrono::steady_clock::now() + nsd_start_limit;
        while (read(dir_ / "nsd.log").find("nsd started") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An ASSERT macro returns from its function and cannot be used in a constructor, so a
        // failed start is recorded here with nsd's log and the test goes on.
        EXPECT_NE(read(dir_ / "nsd.log").find("nsd started"), std::string::npos)
            << read(dir_ / "nsd.log");
    }
    ~NsdHost() {
        fs::remove_all(dir_);
        fs::remove_all(etc_);
    }
    std::string resolv_conf() const { return (etc_ / "resolv.conf").string(); }

  private:
    // Declared first, so the host exists before the paths built from its name and is destroyed
    // after them.
    NetnsHost host_;
    fs::path dir_;
    fs::path etc_;
};

std::expected<std::vector<std::string>, Error> lookup(std::string name, std::string conf) {
    return pelko::testing::run_async([&](auto) { return lookup_txt(name, lookup_limit, conf); });
}

TEST(TxtLookup, GivesEachRecordWithItsStringsJoined) {
    // Must come before NsdHost, whose constructor writes under /etc/netns.
    PELKO_SKIP_UNLESS_ROOT();
    NsdHost nsd;
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // in any order; empty: an error
    };
    const Case cases[] = {
        {"_pelko-link.one.hub.test", {"tcOne"}},
        {"_pelko-link.one.hub.test.", {"tcOne"}},
        {"_pelko-link.two.hub.test", {"first", "second"}},
        {"_pelko-link.long.hub.test", {long_first + long_second}},
        {"_pelko-link.none.hub.test", {}},    // a name without TXT records
        {"_pelko-link.absent.hub.test", {}},  // no such name
        {"_pelko-link.one", {}},              // no search domains are tried
    };
    for (const Case& c : cases) {
        auto got = lookup(c.name, nsd.resolv_conf());
        if (c.texts.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind, Error::Kind::Lookup) << c.name;
            continue;
        }
        // The message is evaluated only when the assertion fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        auto texts = *got;
        auto wanted = c.texts;
        // The order of records in a DNS answer carries no meaning, so both sides are sorted before
        // they are compared.
        std::sort(texts.begin(), texts.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(texts, wanted) << c.name;
    }
}

TEST(TxtLookup, EndsAtItsLimitWhenNoServerAnswers) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost silent;  // nothing listens on port 53
    const fs::path conf = fs::temp_directory_path() / ("pelko-link-resolv-" + silent.name());
    std::ofstream(conf) << "nameserver " << silent.address() << "\n";
    auto got = pelko::testing::run_async([&](auto) {
        return lookup_txt("_pelko-link.one.hub.test", std::chrono::milliseconds(300),
                          conf.string());
    });
    // Removed before the assertions, since a failing ASSERT leaves the test at once and the file
    // would remain.
    fs::remove(conf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Error::Kind::Lookup);
}

}  // namespace
}  // namespace pelko::link::devicelink
