/*
 * Runs a gateway binary as a child process and lets a test watch it. A reader thread collects its
 * standard error line by line and takes the listening address from the ready line; lines_, host_
 * and port_ are written under mu_, and the waiting methods poll. Standard output stays in its pipe
 * until asked for. The destructor kills the child's process group, reaps the child, and only then
 * joins the reader.
 */
#include "testing/gateway.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace pelko::testing {

namespace {

constexpr std::string_view ready_prefix = "pelko-gateway: listening on ";

}  // namespace

// Writes 32 random raw bytes to a new file that only its owner can open, and returns the same
// bytes. A file that already exists is an error, because of O_EXCL.
std::string make_gateway_secret(const std::string& file) {
    std::string bytes(32, '\0');
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("getrandom failed");
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("the secret file was not written");
    }
    ::close(fd);
    return bytes;
}

GatewayProcess::GatewayProcess(const std::string& binary, const std::vector<std::string>& given,
                               bool wait_ready, bool with_secret) {
    std::vector<std::string> words = given;
    if (with_secret && words.size() >= 2 && words[0] == "listen") {
        // mkdtemp writes the chosen name over the X's, so it needs a string it can change.
        std::string folder = (std::filesystem::temp_directory_path() / "pelko-gateway-XXXXXX");
        if (::mkdtemp(folder.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        secret_folder_ = folder;
        secret_file_ = folder + "/secret";
        secret_ = make_gateway_secret(secret_file_);
        // The option goes after the second word: "listen A B" becomes "listen A --secret-file FILE
        // B".
        words.insert(words.begin() + 2, {"--secret-file", secret_file_});
    }
    int err[2];
    int out[2];
    // Close-on-exec keeps the pipe ends out of other programs the test starts; a stray write end
    // there would keep the reader from seeing the end. The copies dup2 makes on 1 and 2 do not
    // inherit the flag.
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    // Parent and child both call setpgid, so the group exists whichever runs first; the
    // destructor's kill relies on it.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(err[1], 2);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& w : words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        // execv needs the closing null. It returns only on failure, and the child then exits with
        // 127, which wait_exit reports.
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(err[1]);
    ::close(out[1]);
    out_fd_ = out[0];
    // The thread owns this descriptor and closes it. The parent's write ends are closed by now, so
    // the read ends once the child's side has.
    reader_ = std::thread([this, fd = err[0]] { read_errors(fd); });
    if (wait_ready) {
        wait_for_line(std::string(ready_prefix));
    }
}

void GatewayProcess::read_errors(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        // A read can stop in the middle of a line; the rest waits here for the next one.
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        while ((at = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, at);
            partial.erase(0, at + 1);
            std::lock_guard lock(mu_);
            if (port_ == 0 && line.starts_with(ready_prefix)) {
                const std::string address = line.substr(ready_prefix.size());
                // The last colon splits the address, so "[::1]:8443" gives "[::1]" and 8443.
                const auto colon = address.rfind(':');
                host_ = address.substr(0, colon);
                port_ = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
            }
            // Added under the same lock as the port, so whoever sees the ready line also finds the
            // port set.
            lines_.push_back(std::move(line));
        }
    }
    ::close(fd);
}

std::vector<std::string> GatewayProcess::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

bool GatewayProcess::wait_for_line(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            // Held only for the search, so that the reader can add lines during the sleep.
            std::lock_guard lock(mu_);
            for (const auto& l : lines_) {
                if (l.find(text) != std::string::npos) {
                    return true;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> GatewayProcess::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) {
        return status_;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child ended by a signal gives -1.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Joining first means that lines() is complete when this returns.
            if (reader_.joinable()) {
                reader_.join();
            }
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Takes what is in the pipe without waiting for more, even while the child runs. What is read is
// gone from the pipe, so a second call gives only newer output.
std::string GatewayProcess::standard_output() const {
    std::string out;
    char buffer[4096];
    const int flags = ::fcntl(out_fd_, F_GETFL);
    ::fcntl(out_fd_, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

GatewayProcess::~GatewayProcess() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        if (!status_) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Must follow the kill: the reader ends only when the write ends are closed.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (!secret_folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(secret_folder_, ignored);
    }
}

}  // namespace pelko::testing
