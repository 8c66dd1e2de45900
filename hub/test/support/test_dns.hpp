#pragma once

// A DNS server of the test's own on port 53 of a loopback address of its
// own, for a program whose resolv.conf names it. A name it is given answers
// with its IPv4 address (and no IPv6 one) at once, any other does not exist
// (NXDOMAIN), except by the first label's beginning:
//   "stall"  never answered;
//   "late"   does not exist the first time each record type is asked, and
//            is never answered after;
//   "again"  does not exist the first time each record type is asked, and
//            is answered after;
//   "held"   answered once the test releases what was asked;
//   "slow"   does not exist, said `slow_answer` after the first time each
//            record type is asked, and is never answered after;
//   "truncated"  answered truncated, without records, over UDP; over TCP
//            the connection is taken and nothing is ever read or answered.
// It counts what it is asked.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hub::test_support {

// The name the test's stand-in source of the system resolver knows, and its
// address: bound over glibc's hesiod module (`hesiod_module`), a
// nsswitch.conf that names "hesiod" asks it.
inline constexpr const char* other_source_name = "other-source.names.test";
inline constexpr const char* other_source_address = "127.0.0.9";
// Where glibc keeps its hesiod module; empty when it has none.
std::string hesiod_module();
// The stand-in writes each name it is asked to the file this variable
// names; a name holding "sourcestall" it holds for two minutes.
inline constexpr const char* other_source_log_variable = "PELKO_NSS_STANDIN_LOG";
// How many names beginning with `prefix` the stand-in wrote to `log`.
std::size_t other_source_asked(const std::string& log, std::string_view prefix);
// Waits (up to `limit`) until that is at least `count`; false when it did
// not come.
bool wait_for_other_source(const std::string& log, std::string_view prefix, std::size_t count,
                           std::chrono::milliseconds limit);

class TestDns {
  public:
    static constexpr std::chrono::seconds slow_answer{5};

    // Lower-case names and the IPv4 address (dotted text) each answers with.
    explicit TestDns(std::map<std::string, std::string> answers = {});
    ~TestDns();
    TestDns(const TestDns&) = delete;
    TestDns& operator=(const TestDns&) = delete;

    // Where it listens (port 53, UDP and TCP); empty when it could not
    // bind.
    const std::string& address() const { return address_; }
    // A resolv.conf naming it alone, with `attempts` of `timeout_s` each.
    std::string resolv_conf(int timeout_s, int attempts = 1) const;

    // How many names beginning with `prefix` were asked at least `times`
    // times for one record type.
    std::size_t names_asked(std::string_view prefix, int times = 1) const;
    // Waits (up to `limit`) until `names_asked(prefix, times)` is at least
    // `count`; false when it did not come.
    bool wait_for_names(std::string_view prefix, std::size_t count, int times,
                        std::chrono::milliseconds limit) const;
    // Answers what the "held" names were asked, and what they are asked
    // from now on at once.
    void release();

  private:
    void serve();

    std::map<std::string, std::string> answers_;
    std::string address_;
    int socket_ = -1;
    int stream_ = -1;  // TCP, listening, never accepting
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, int> asked_;  // (name, type) → times
    bool released_ = false;
    // Answers held back and where each goes.
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> held_;
    // Answers sent later, each with when it goes; touched by the server's
    // thread alone.
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::vector<std::uint8_t> answer;
        std::vector<std::uint8_t> to;
    };
    std::vector<Due> due_;
    std::thread thread_;
};

}  // namespace hub::test_support
