#include "testing/sshd.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace pelko::testing {

namespace {

[[noreturn]] void fail(const std::string& message) {
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

std::string shell_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string must(const std::string& command) {
    auto r = run_command(command);
    if (r.status != 0) {
        fail(fmt::format("`{}` failed: {}", command, r.output));
    }
    return r.output;
}

// Enough PAM for passwords and keyboard-interactive through pam_unix, and
// sessions that need nothing of the machine.
constexpr const char* kPam =
    "auth required pam_unix.so\n"
    "account required pam_unix.so\n"
    "session required pam_permit.so\n"
    "password required pam_deny.so\n";

}  // namespace

SshdHost::SshdHost(SshdOptions options) : options_(std::move(options)) {
    char pattern[] = "/tmp/pelko-sshd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fail("no scratch folder for sshd");
    }
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/keys");
    // The users reach their own keys and homes; the rest stays root's.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);

    std::string config;
    // sshd keeps the first value it reads of a keyword: the test's lines
    // come before the defaults.
    for (const auto& line : options_.config) {
        config += line + "\n";
    }
    for (const auto& type : options_.host_keys) {
        const std::string key = path("ssh_host_" + type + "_key");
        must("ssh-keygen -q -N '' -t " + type + " -f " + key);
        config += "HostKey " + key + "\n";
    }
    config += fmt::format(
        "Port {}\nListenAddress {}\nPidFile {}\nLogLevel DEBUG1\nUsePAM yes\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
        "PubkeyAuthentication yes\nAuthorizedKeysFile {}/keys/%u\nStrictModes no\n"
        "PermitRootLogin no\n",
        options_.port, host_.address(), path("sshd.pid"), dir_);
    if (options_.sftp) {
        config += "Subsystem sftp internal-sftp\n";
    }
    write_file(path("sshd_config"), config);
    // What the server sees of /etc on top of the machine's: its own
    // accounts and PAM (see below).
    std::filesystem::create_directories(path("etc/pam.d"));
    std::filesystem::create_directories(path("etc-work"));
    write_file(path("etc/pam.d/sshd"), kPam);

    std::string passwd = read_file("/etc/passwd");
    std::string shadow = read_file("/etc/shadow");
    std::string group = read_file("/etc/group");
    int id = 20000;
    for (const auto& user : options_.users) {
        ++id;
        const std::string home = path("home-" + user.name);
        std::filesystem::create_directories(home);
        must(fmt::format("chown {}:{} {}", id, id, home));
        passwd += fmt::format("{}:x:{}:{}::{}:/bin/sh\n", user.name, id, id, home);
        group += fmt::format("{}:x:{}:\n", user.name, id);
        std::string hash = "*";
        if (!user.password.empty()) {
            hash = must("openssl passwd -6 " + shell_quoted(user.password));
            hash.erase(hash.find_last_not_of('\n') + 1);
        }
        shadow += fmt::format("{}:{}:19000:0:99999:7:::\n", user.name, hash);
        std::string keys;
        for (const auto& line : user.authorized_keys) {
            keys += line + "\n";
        }
        // sshd reads a user's keys as that user.
        write_file(path("keys/" + user.name), keys);
        must(fmt::format("chown {0}:{0} {1}", id, path("keys/" + user.name)));
    }
    write_file(path("etc/passwd"), passwd);
    write_file(path("etc/shadow"), shadow);
    write_file(path("etc/group"), group);

    // The mount stays inside the server's mount namespace (unshare makes
    // it private), so the machine's own accounts are untouched. An overlay
    // on the whole of /etc, not a bind mount of each file: the kernel
    // takes a file's mount away in every namespace once the file is
    // replaced, and useradd or userdel anywhere on the machine (another
    // test making an account) writes a new /etc/passwd and renames it into
    // place, after which the server knew none of its users.
    const std::string inner = fmt::format(
        "mount -t overlay overlay -o lowerdir=/etc,upperdir={0}/etc,workdir={0}/etc-work /etc && "
        "exec /usr/sbin/sshd -D -f {0}/sshd_config -E {0}/sshd.log",
        dir_);
    server_ = host_.spawn("mkdir -p /run/sshd && exec unshare -m sh -c " + shell_quoted(inner));
    if (!wait_for_log("Server listening on")) {
        fail("sshd did not start: " + log());
    }
}

SshdHost::~SshdHost() {
    // A failed test shows what the server saw: a refused sign-in or a
    // dropped connection is told there and nowhere else.
    if (::testing::Test::HasFailure()) {
        constexpr std::size_t kShown = 64 * 1024;
        const std::string seen = log();
        const std::size_t from = seen.size() > kShown ? seen.size() - kShown : 0;
        std::fprintf(stderr, "--- sshd log of %s (%s) ---\n%s--- end of the sshd log ---\n",
                     host_.address().c_str(), from > 0 ? "its end" : "whole", seen.c_str() + from);
    }
    // Connection processes leave the server's process group: end every
    // process of the namespace.
    run_command(fmt::format("ip netns pids {} | xargs -r kill -KILL", host_.name()));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string SshdHost::host_key_line(std::string_view type) const {
    return read_file(path("ssh_host_" + std::string(type) + "_key.pub"));
}

std::string SshdHost::foreign_key_line(std::string_view type) const {
    const std::string key = path("foreign_" + std::string(type) + "_key");
    std::filesystem::remove(key);
    std::filesystem::remove(key + ".pub");
    must("ssh-keygen -q -N '' -t " + std::string(type) + " -f " + key);
    return read_file(key + ".pub");
}

std::string SshdHost::path(std::string_view file) const {
    return dir_ + "/" + std::string(file);
}

std::string SshdHost::log() const {
    return read_file(path("sshd.log"));
}

bool SshdHost::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (log().find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        // sshd writes its log itself; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SshdHost::pause() {
    run_command(fmt::format("ip netns pids {} | xargs -r kill -STOP", host_.name()));
}

void SshdHost::resume() {
    run_command(fmt::format("ip netns pids {} | xargs -r kill -CONT", host_.name()));
}

}  // namespace pelko::testing
