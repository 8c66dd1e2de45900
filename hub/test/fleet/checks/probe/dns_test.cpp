// The DNS probe against a real nsd serving one zone in a test host, and the
// answer walk on messages no server would send.

#include "fleet/checks/probe/dns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleet/checks/probe/probe.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace {

namespace probe = hub::fleet::checks::probe;
namespace dns = probe::dns;
namespace config = hub::fleet::checks::config;
using config::DnsRecordType;
using pelko::testing::NetnsHost;

const char* const zone = R"($ORIGIN probe.test.
$TTL 300
@        IN SOA   ns.probe.test. admin.probe.test. 1 3600 600 86400 300
@        IN NS    ns
ns       IN A     192.0.2.53
@        IN MX    10 Mail.Probe.Test.
www      IN A     192.0.2.10
www      IN A     192.0.2.11
www      IN AAAA  2001:db8::10
txt      IN TXT   "ab" "cd"
alias    IN CNAME nowhere.probe.test.
nowhere  IN TXT   "no address here"
_web._tcp IN SRV  0 5 443 Target.probe.test.
)";

// nsd answering for probe.test on port 53 of a fresh test host.
class NsdHost {
  public:
    NsdHost() {
        dir_ = std::filesystem::temp_directory_path() / ("pelko-nsd-" + host_.name());
        std::filesystem::create_directories(dir_);
        // The unnamed stream is closed at the end of this statement, which puts the whole zone on
        // disk before nsd is started. The same holds for nsd.conf below.
        std::ofstream(dir_ / "probe.test.zone") << zone;
        std::ofstream(dir_ / "nsd.conf")
            << "server:\n"
            << "  ip-address: " << host_.address() << "\n"
            << "  port: 53\n"
            << "  username: \"\"\n"
            << "  chroot: \"\"\n"
            << "  zonesdir: \"" << dir_.string() << "\"\n"
            << "  database: \"\"\n"
            << "  zonelistfile: \"" << (dir_ / "zone.list").string() << "\"\n"
            << "  xfrdfile: \"" << (dir_ / "xfrd.state").string() << "\"\n"
            << "  xfrdir: \"" << dir_.string() << "\"\n"
            << "  pidfile: \"" << (dir_ / "nsd.pid").string() << "\"\n"
            << "  logfile: \"" << (dir_ / "nsd.log").string() << "\"\n"
            << "  verbosity: 2\n"
            << "remote-control:\n"
            << "  control-enable: no\n"
            << "zone:\n"
            << "  name: probe.test\n"
            << "  zonefile: probe.test.zone\n";
        // exec replaces the shell with nsd, and -d keeps nsd in the foreground, so the spawned
        // process is the server itself.
        host_.spawn("exec nsd -d -c " + (dir_ / "nsd.conf").string());
        // Starting is asynchronous, and a query sent too early would fail like a missing name.
        // gtest's ASSERT macros can't be used in a constructor, so a failed start is recorded with
        // the log and the test goes on to fail its own checks.
        if (!wait_for_log("nsd started")) {
            ADD_FAILURE() << "nsd did not start: " << log();
        }
    }
    ~NsdHost() { std::filesystem::remove_all(dir_); }

    std::string address() const { return host_.address(); }
    NetnsHost& host() { return host_; }

  private:
    // A log file that doesn't exist yet reads as an empty string, so this can be called before nsd
    // has written anything.
    std::string log() const {
        std::ifstream in(dir_ / "nsd.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Polls every 20 ms for up to 10 seconds and reads the whole log again each time, so a line
    // that was half written in one round is found in the next. The steady clock keeps the limit
    // independent of changes to the system time.
    bool wait_for_log(std::string_view text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Built before the constructor's body runs, which needs its name for the directory and its
    // address for nsd.conf.
    NetnsHost host_;
    std::filesystem::path dir_;
};

// The current time is taken on each call. As the default argument of ask it is evaluated anew for
// every query.
probe::ProbeEnv env(hub::fleet::targets::AddressPolicy policy = {}) {
    return probe::ProbeEnv(std::move(policy), std::chrono::system_clock::now());
}

// Blocks until the probe has its result, so the lambda may hold the parameters by reference. It
// moves them out, so it can run only once per call.
probe::outcome::ProbeResult ask(config::Dns check, probe::ProbeEnv e = env()) {
    return pelko::testing::run_async(
        [&](auto) { return dns::ask(std::move(check), std::move(e)); });
}

TEST(DnsProbe, AsksTheConfiguredServer) {
    PELKO_SKIP_UNLESS_ROOT();
    NsdHost nsd;
    const auto server = boost::asio::ip::make_address(nsd.address());
    // The failure text serves twice: it is the expected message, and its absence means that the
    // check must pass. With no expected value, one record of the asked type is enough.
    struct Case {
        const char* name;
        std::string query;
        DnsRecordType type;
        std::optional<std::string> expected;
        std::optional<std::string> failure;  // nothing: passes
    };
    // The expected text has to match a whole spelling of one record; capitals and a final dot
    // don't count. An MX record has two spellings, "mail.probe.test" and "10 mail.probe.test". A
    // leading space is not trimmed, and AAAA is compared as compressed text, so the same address
    // written out in full does not match.
    const Case cases[] = {
        {"any A record", "www.probe.test", DnsRecordType::A, std::nullopt, std::nullopt},
        {"the second A record", "www.probe.test", DnsRecordType::A, "192.0.2.11", std::nullopt},
        {"another address", "www.probe.test", DnsRecordType::A, "192.0.2.12",
         "the DNS answer is not the expected one"},
        {"capitals and trailing dots", "WWW.Probe.Test.", DnsRecordType::A, "192.0.2.10.",
         std::nullopt},
        {"MX exchange", "probe.test", DnsRecordType::MX, "MAIL.probe.test.", std::nullopt},
        {"MX preference and exchange", "probe.test", DnsRecordType::MX, "10 mail.probe.test",
         std::nullopt},
        {"MX with a leading space", "probe.test", DnsRecordType::MX, " mail.probe.test",
         "the DNS answer is not the expected one"},
        {"TXT strings joined", "txt.probe.test", DnsRecordType::TXT, "abcd", std::nullopt},
        {"TXT first string alone", "txt.probe.test", DnsRecordType::TXT, "ab",
         "the DNS answer is not the expected one"},
        {"TXT second string alone", "txt.probe.test", DnsRecordType::TXT, "cd",
         "the DNS answer is not the expected one"},
        {"A of a name that is only a CNAME", "alias.probe.test", DnsRecordType::A, std::nullopt,
         "the DNS lookup failed"},
        {"the CNAME itself", "alias.probe.test", DnsRecordType::CNAME, "nowhere.probe.test",
         std::nullopt},
        {"AAAA compressed", "www.probe.test", DnsRecordType::AAAA, "2001:db8::10", std::nullopt},
        {"AAAA written out", "www.probe.test", DnsRecordType::AAAA,
         "2001:0db8:0000:0000:0000:0000:0000:0010", "the DNS answer is not the expected one"},
        {"SRV target", "_web._tcp.probe.test", DnsRecordType::SRV, "target.probe.test",
         std::nullopt},
        {"NS", "probe.test", DnsRecordType::NS, "ns.probe.test", std::nullopt},
        {"no such name", "missing.probe.test", DnsRecordType::A, std::nullopt,
         "the DNS lookup failed"},
        {"no data of the type", "txt.probe.test", DnsRecordType::A, std::nullopt,
         "the DNS lookup failed"},
        {"not a DNS name", "a..probe.test", DnsRecordType::A, std::nullopt,
         "the DNS lookup failed"},
    };
    for (const Case& c : cases) {
        auto r = ask(config::Dns{c.query, c.type, server, c.expected});
        EXPECT_EQ(r.ok, !c.failure) << c.name;
        // Both sides are optional, so a passing case also has to come back without a message.
        EXPECT_EQ(r.message, c.failure) << c.name;
        EXPECT_FALSE(r.address) << c.name;
        // A time is reported for a pass only. An answer that arrived but didn't match has none.
        EXPECT_EQ(r.response_time.has_value(), !c.failure) << c.name;
    }

    // Through the attempt's entry the target host plays no part.
    auto whole = pelko::testing::run_async([&](auto) {
        // The host given here is a documentation address where nothing answers, so a pass shows
        // that the query went to the configured server.
        return probe::probe("203.0.113.9",
                            config::CheckConfig{config::Dns{"www.probe.test", DnsRecordType::A,
                                                            server, "192.0.2.10"}},
                            env(), nullptr);
    });
    EXPECT_TRUE(whole.ok) << whole.message.value_or("");
    EXPECT_FALSE(whole.address);
}

TEST(DnsProbe, FailsWithoutAnswerAndRefusesADeniedServer) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost silent;  // nothing listens on port 53
    const auto server = boost::asio::ip::make_address(silent.address());
    // A server that can't be reached gives the same message as a name that doesn't exist.
    auto r = ask(config::Dns{"www.probe.test", DnsRecordType::A, server, std::nullopt});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "the DNS lookup failed");

    hub::fleet::targets::AddressPolicy deny({{boost::asio::ip::make_address("198.51.100.0"), 24}});
    // The host would answer; the policy keeps the query from being sent.
    NsdHost nsd;
    auto refused = ask(config::Dns{"www.probe.test", DnsRecordType::A,
                                   boost::asio::ip::make_address(nsd.address()), std::nullopt},
                       env(deny));
    EXPECT_EQ(refused.message, "the address is not permitted");
    EXPECT_FALSE(refused.response_time);
}

// The header takes 12 bytes and the question 9, so the answer part starts at offset 21. An answer
// that begins with the pointer 0xC0, 12 takes its name from the question, and its data starts at
// offset 21 + 12 = 33.
std::vector<std::uint8_t> message(std::initializer_list<std::uint8_t> answer_part) {
    // Header: one question, one answer; question www. A IN.
    std::vector<std::uint8_t> m{0x12, 0x34, 0x81, 0x80, 0,   1, 0, 1, 0, 0, 0,
                                0,    3,    'w',  'w',  'w', 0, 0, 1, 0, 1};
    m.reserve(m.size() + answer_part.size());
    for (std::uint8_t b : answer_part) {
        m.push_back(b);
    }
    return m;
}

// No list and an empty list are different results: the first means that the message can't be read,
// the second that it was read and holds no record of the asked type.
TEST(DnsAnswer, WalksOnlyWellFormedMessages) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        std::uint16_t asked;
        std::optional<std::vector<std::string>> spellings;  // nothing: unreadable
    };
    // The pointer loop's data sits at offset 33 and points to 33, so following it would never end.
    // The record past the message claims 8 bytes of data where 4 are left. In a name, a dot inside
    // a label is written as \. and a space as \032, which keeps them apart from the dots between
    // labels. A byte that is not UTF-8 becomes the replacement character.
    const Case cases[] = {
        {"an A record behind a pointer",
         message({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}), dns::type::A,
         std::vector<std::string>{"192.0.2.1"}},
        {"a record of another type is left out",
         message({0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 2, 1, 'x'}), dns::type::A,
         std::vector<std::string>{}},
        {"a pointer loop", message({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 33}),
         dns::type::CNAME, std::nullopt},
        {"data past the message", message({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 8, 192, 0, 2, 1}),
         dns::type::A, std::nullopt},
        {"an A record of three bytes",
         message({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 192, 0, 2}), dns::type::A, std::nullopt},
        {"a name with a dot and a space in a label",
         message({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 4, 'A', '.', ' ', 'b', 0}),
         dns::type::CNAME, std::vector<std::string>{"a\\.\\032b"}},
        {"a TXT string past its data", message({0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 2, 5, 'x'}),
         dns::type::TXT, std::nullopt},
        {"TXT that is not UTF-8", message({0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3, 2, 'x', 0xFF}),
         dns::type::TXT, std::vector<std::string>{"x\xEF\xBF\xBD"}},
        {"a header alone",
         std::vector<std::uint8_t>{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}, dns::type::A,
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto records = dns::walk(c.message, c.asked);
        // This has to be an ASSERT: the comparison below dereferences the expected list, which is
        // there only if both sides agree.
        ASSERT_EQ(records.has_value(), c.spellings.has_value()) << c.name;
        if (records) {
            std::vector<std::string> all;
            for (const auto& r : *records) {
                // One record can have several spellings, so they are gathered into one flat list,
                // in the order of the records.
                for (auto& s : dns::spellings(r)) {
                    all.push_back(std::move(s));
                }
            }
            EXPECT_EQ(all, *c.spellings) << c.name;
        }
    }
}

}  // namespace
