/*
 * Turns a blocking socket into a queue of decoded instructions. Reading goes through `fill`, which
 * takes one chunk from the socket, keeps its bytes in `raw_`, feeds them to the decoder and queues
 * the instructions that are complete. `next` and `next_of` take from that queue, while `closed`
 * and `read_to_close` read on to the end and leave the instructions queued. Once `ended_` is set,
 * nothing more is read from the socket.
 */
#include "support/guac_client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace gateway::testing {

GuacClient::GuacClient(const std::string& host, std::uint16_t port, const std::string& secret)
    : GuacClient(host, port) {
    // The delegated constructor has finished here, so the object counts as built and a throw still
    // runs the destructor, which closes the socket.
    if (!send_raw(secret)) {
        throw std::runtime_error("the secret was not sent");
    }
}

GuacClient::GuacClient(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
        throw std::runtime_error("resolve failed");
    }
    // A name may resolve to several addresses, tried in turn. A socket that fails to connect is
    // closed and `fd_` goes back to -1, so a negative `fd_` after the loop means that no address
    // worked.
    for (auto* a = res; a; a = a->ai_next) {
        fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) {
            break;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) {
        throw std::runtime_error("connect failed");
    }
}

GuacClient::GuacClient(int connected_fd) : fd_(connected_fd) {}

GuacClient::~GuacClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool GuacClient::send_raw(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The kernel may take only part of the bytes, so `at` advances by what it took.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool GuacClient::send(const Instruction& in) {
    return send_raw(guac_protocol::encode(in));
}

void GuacClient::close_writing() {
    ::shutdown(fd_, SHUT_WR);
}

// True means bytes arrived, perhaps without completing an instruction. False means the deadline
// passed, the wait failed or the stream ended; callers look at `ended_` to tell the end apart.
bool GuacClient::fill(std::chrono::steady_clock::time_point until) {
    if (ended_) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a passed deadline has to return
    // before it.
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    raw_.append(buffer, static_cast<std::size_t>(n));
    auto got = decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    // Bytes the decoder refuses end the reading as a close does; they are already in `raw_`.
    if (!got) {
        ended_ = true;
        return false;
    }
    for (auto& in : *got) {
        queue_.push_back(std::move(in));
    }
    return true;
}

std::optional<Instruction> GuacClient::next(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // One chunk may hold only part of an instruction, hence the loop. What is already queued is
    // given out even after the stream ended.
    while (queue_.empty()) {
        if (!fill(until)) {
            if (queue_.empty()) {
                return std::nullopt;
            }
        }
    }
    auto in = std::move(queue_.front());
    queue_.pop_front();
    return in;
}

std::optional<Instruction> GuacClient::next_of(const std::string& opcode,
                                               std::chrono::milliseconds limit,
                                               std::vector<Instruction>* skipped) {
    // One deadline covers the whole search: if unrelated instructions take 3 of 10 seconds, the
    // next wait gets 7.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto in = next(left);
        if (!in) {
            return std::nullopt;
        }
        if (in->opcode == opcode) {
            return in;
        }
        if (skipped) {
            skipped->push_back(std::move(*in));
        }
    }
}

bool GuacClient::closed(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        // Only a false `fill` with the stream still open means the limit passed.
        if (!fill(until) && !ended_) {
            return false;
        }
    }
    return true;
}

std::string GuacClient::read_to_close(std::chrono::milliseconds limit) {
    // The result is dropped, so at the limit the caller gets what has arrived so far.
    closed(limit);
    return raw_;
}

std::optional<Instruction> GuacClient::open_rdp(const std::vector<std::string>& values,
                                                std::uint32_t width, std::uint32_t height,
                                                bool jpeg) {
    return open("rdp", values, width, height, jpeg);
}

std::optional<Instruction> GuacClient::open_vnc(const std::vector<std::string>& values,
                                                std::uint32_t width, std::uint32_t height,
                                                bool jpeg) {
    return open("vnc", values, width, height, jpeg);
}

std::optional<Instruction> GuacClient::open(const std::string& protocol,
                                            const std::vector<std::string>& values,
                                            std::uint32_t width, std::uint32_t height, bool jpeg) {
    if (!send(Instruction{"select", {protocol}})) {
        return std::nullopt;
    }
    auto args = next();
    if (!args || args->opcode != "args") {
        return std::nullopt;
    }
    // The values follow the version in the caller's order; the names in the gateway's `args` are
    // not matched against them.
    Instruction connect{"connect", {"VERSION_1_5_0"}};
    for (const auto& v : values) {
        connect.args.push_back(v);
    }
    Instruction image{"image", {"image/png"}};
    if (jpeg) {
        image.args.push_back("image/jpeg");
    }
    send(Instruction{"size", {std::to_string(width), std::to_string(height), "96"}});
    send(Instruction{"audio", {}});
    send(Instruction{"video", {}});
    send(image);
    send(Instruction{"timezone", {"UTC"}});
    send(connect);
    // Instructions that come before `ready` are dropped, as no `skipped` list is passed.
    return next_of("ready");
}

}  // namespace gateway::testing
