/*
 * Runs a python script as a child process and learns its port from the first line it prints. A
 * `port()` of 0 means that no full line came.
 */
#include "support/rfb_stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gateway::testing {

RfbStandIn::RfbStandIn(const std::vector<std::string>& args, const std::string& script_name) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    const std::string script =
        std::string(PELKO_SOURCE_DIR) + "/gateway/test/support/" + script_name;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so a script that dies early gives an end of stream
    // here instead of a full wait. The 10 seconds apply to each read.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char c[32];
        const ssize_t n = ::read(out[0], c, sizeof c);
        if (n <= 0) {
            break;
        }
        line.append(c, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
}

RfbStandIn::~RfbStandIn() {
    // A failed fork leaves -1, and kill with -1 would signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace gateway::testing
