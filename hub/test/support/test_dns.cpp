/*
 * Runs a small DNS server on a thread of its own and counts what it is asked, so that a test can
 * steer and observe a resolver. `serve` reads each UDP question, counts it, builds the answer and
 * then sends it, drops it, queues it in `due_` or parks it in `held_`, by the first label. The
 * counts and the held answers are shared with the test's thread under `mutex_`. The waiting
 * functions poll these counts, or the log of the other name source, until a number or a time limit
 * is reached.
 */
#include "support/test_dns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

namespace hub::test_support {

namespace {

// A nameserver line in resolv.conf carries no port, so the server has to sit on the standard one.
constexpr std::uint16_t kDnsPort = 53;
constexpr int kTypeA = 1;
constexpr int kNxDomain = 3;
// TCP connections the kernel takes for the never-accepting listener.
constexpr int kStreamBacklog = 64;
// How often a waiter looks at the counts again.
constexpr std::chrono::milliseconds kLookAgain{20};

// The question's name in lower case and where the question ends; nothing
// for a packet that holds no one question.
std::optional<std::pair<std::string, std::size_t>> question(const std::vector<std::uint8_t>& q) {
    // The DNS header takes 12 bytes, and bytes 4 and 5 hold the question count, which must be
    // exactly 1.
    if (q.size() < 12 || q[4] != 0 || q[5] != 1) {
        return std::nullopt;
    }
    std::string name;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
        const std::size_t length = q[at];
        // A label has at most 63 bytes; larger length bytes mark compression pointers or reserved
        // forms, which are refused here. The second test keeps the label inside the packet.
        if (length > 63 || at + 1 + length > q.size()) {
            return std::nullopt;
        }
        if (!name.empty()) {
            name += '.';
        }
        for (std::size_t i = 0; i < length; ++i) {
            name += static_cast<char>(std::tolower(q[at + 1 + i]));
        }
        at += 1 + length;
    }
    // The closing zero byte, two bytes of type and two of class must still fit. For "nas.test" the
    // zero is at 21 and the question ends at 26. A name cut off before its zero fails here too.
    if (at + 5 > q.size()) {
        return std::nullopt;
    }
    return std::pair{name, at + 5};
}

void send_to(int socket, const std::vector<std::uint8_t>& answer,
             const std::vector<std::uint8_t>& to) {
    ::sendto(socket, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(to.data()),
             static_cast<socklen_t>(to.size()));
}

// A name shorter than the prefix does not match; an empty prefix matches every name.
bool begins(const std::string& name, std::string_view prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string hesiod_module() {
    for (const char* folder :
         {"/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
          "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/lib64"}) {
        const std::string path = std::string(folder) + "/libnss_hesiod.so.2";
        if (::access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Counts distinct lines, so a name asked repeatedly counts once. A log that does not exist yet
// gives 0.
std::size_t other_source_asked(const std::string& log, std::string_view prefix) {
    std::ifstream in(log);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (begins(line, prefix)) {
            names.insert(line);
        }
    }
    return names.size();
}

bool wait_for_other_source(const std::string& log, std::string_view prefix, std::size_t count,
                           std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The count is taken before the clock is read, so even a limit of zero gets one look.
    while (other_source_asked(log, prefix) < count) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(kLookAgain);
    }
    return true;
}

TestDns::TestDns(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    const unsigned id = static_cast<unsigned>(::getpid());
    // The process id picks the address, so that test processes running side by side seldom
    // collide: 4660 gives 127.53.19.162. A second server in the same process gets the same address
    // and fails to bind.
    const std::string address = fmt::format("127.53.{}.{}", (id >> 8) % 250 + 1, id % 250 + 2);
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDnsPort);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    stream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        stream_ < 0 || ::bind(stream_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(stream_, kStreamBacklog) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
        // `address_` stays empty and no thread starts; the destructor closes whatever was opened.
        return;
    }
    address_ = address;
    thread_ = std::thread([this] { serve(); });
}

TestDns::~TestDns() {
    if (thread_.joinable()) {
        // One byte in the pipe wakes `poll`, even when it waits without limit. The join comes
        // before the closing, so the thread does not use a closed descriptor.
        const char stop = 's';
        (void)::write(stop_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {socket_, stream_, stop_[0], stop_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::string TestDns::resolv_conf(int timeout_s, int attempts) const {
    return fmt::format("nameserver {}\noptions timeout:{} attempts:{}\n", address_, timeout_s,
                       attempts);
}

std::size_t TestDns::names_asked(std::string_view prefix, int times) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // Counts are kept per record type. With `times` 2, a name asked once for A and once for AAAA
    // does not count, and one asked twice for both counts once.
    for (const auto& [key, count] : asked_) {
        if (begins(key.first, prefix) && count >= times) {
            names.push_back(key.first);
        }
    }
    std::sort(names.begin(), names.end());
    return static_cast<std::size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

bool TestDns::wait_for_names(std::string_view prefix, std::size_t count, int times,
                             std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (names_asked(prefix, times) < count) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(kLookAgain);
    }
    return true;
}

void TestDns::serve() {
    for (;;) {
        int wait_ms = -1;
        if (!due_.empty()) {
            const auto first = std::min_element(
                due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
            // Rounded up, so that `poll` does not wake just short of the due time and spin. An
            // overdue answer gives 0 below, as a negative wait would mean forever.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                first->at - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // A stop ends the thread at once, and answers still in `due_` are not sent.
        if (::poll(fds, 2, wait_ms) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(due_, [&](const Due& d) {
            if (d.at > now) {
                return false;
            }
            send_to(socket_, d.answer, d.to);
            return true;
        });
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        std::vector<std::uint8_t> q(512);
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const auto n = ::recvfrom(socket_, q.data(), q.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) {
            continue;
        }
        q.resize(static_cast<std::size_t>(n));
        const auto asked = question(q);
        if (!asked) {
            continue;
        }
        const auto& [name, end] = *asked;
        const int type = q[end - 4] << 8 | q[end - 3];
        int times = 0;
        {
            std::lock_guard lock(mutex_);
            // Counted before any decision to stay silent, so names that get no answer show up in
            // `names_asked` as well.
            times = ++asked_[{name, type}];
        }
        const std::string first = name.substr(0, name.find('.'));
        const bool once = begins(first, "late") || begins(first, "slow");
        if (begins(first, "stall") || (once && times > 1)) {
            continue;  // never answered
        }
        // The answer: the question as asked, and an A record for a known name.
        std::vector<std::uint8_t> a(q.begin(), q.begin() + static_cast<long>(end));
        const auto known = answers_.find(name);
        const bool unknown_at_first = begins(first, "late") || begins(first, "again");
        const bool found = known != answers_.end() && !(unknown_at_first && times == 1);
        const bool truncated = begins(first, "truncated");
        // QR, AA, TC when truncated, RD as asked
        a[2] = static_cast<std::uint8_t>(0x84 | (truncated ? 0x02 : 0) | (q[2] & 0x01));
        // The low bits carry the result code: 0 for a found or truncated name, otherwise 3. A
        // known name asked for another type than A thus gets success with no records.
        a[3] = static_cast<std::uint8_t>(0x80 | (found || truncated ? 0 : kNxDomain));
        a[6] = 0;
        a[7] = found && type == kTypeA ? 1 : 0;
        // Only the question was copied, so the counts of the other sections must be cleared; a
        // query with an EDNS record would otherwise announce one that is not there.
        a[8] = a[9] = a[10] = a[11] = 0;
        if (a[7] == 1) {
            in_addr v4{};
            ::inet_pton(AF_INET, known->second.c_str(), &v4);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
            // The first two bytes point back to the name at offset 12. Then come type A, class IN,
            // a lifetime of 0 so that the answer is not cached, and the length 4.
            const std::uint8_t record[] = {0xc0, 0x0c, 0, kTypeA, 0, 1, 0, 0, 0, 0, 0, 4};
            a.insert(a.end(), std::begin(record), std::end(record));
            a.insert(a.end(), b, b + 4);
        }
        std::vector<std::uint8_t> to(reinterpret_cast<std::uint8_t*>(&from),
                                     reinterpret_cast<std::uint8_t*>(&from) + from_length);
        if (begins(first, "slow")) {
            due_.push_back(
                Due{std::chrono::steady_clock::now() + slow_answer, std::move(a), std::move(to)});
            continue;
        }
        {
            // Testing `released_` and parking the answer under one lock keeps `release` from
            // running in between and leaving the answer unsent.
            std::lock_guard lock(mutex_);
            if (begins(first, "held") && !released_) {
                held_.emplace_back(std::move(a), std::move(to));
                continue;
            }
        }
        send_to(socket_, a, to);
    }
}

void TestDns::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (const auto& [answer, to] : held_) {
        send_to(socket_, answer, to);
    }
    held_.clear();
}

}  // namespace hub::test_support
