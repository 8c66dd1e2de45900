#include "fleet/sessions/files/sftp.hpp"

#include "runtime/time.hpp"

namespace hub::fleet::sessions::files::sftp {

namespace detail {

struct Session {
    explicit Session(ssh::link::ByteStream s, std::chrono::milliseconds l)
        : stream(std::move(s)), limit(l) {}

    ssh::link::ByteStream stream;
    std::chrono::milliseconds limit;
    // Bytes of the stream read but not yet taken as a packet.
    std::string pending;
    std::uint32_t next_id = 1;
    bool busy = false;
    bool ended = false;
};

}  // namespace detail

namespace {

enum Type : std::uint8_t {
    kInit = 1,
    kVersionReply = 2,
    kOpen = 3,
    kClose = 4,
    kReadRequest = 5,
    kWriteRequest = 6,
    kLstat = 7,
    kFstat = 8,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kRealpath = 16,
    kStat = 17,
    kStatusReply = 101,
    kHandleReply = 102,
    kDataReply = 103,
    kNameReply = 104,
    kAttrsReply = 105,
};

constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrUidGid = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// The most names one NAME reply may hold, whatever their sizes.
constexpr std::uint32_t kMaxNames = 1 << 16;

const Failure kNoAnswer{std::nullopt};

void put32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

void put_string(std::string& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads a packet's fields front to back; any read past the end fails it.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    std::optional<std::uint8_t> byte() {
        if (rest_.empty()) {
            return std::nullopt;
        }
        const auto v = static_cast<std::uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return v;
    }
    std::optional<std::uint32_t> u32() {
        if (rest_.size() < 4) {
            return std::nullopt;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = v << 8 | static_cast<std::uint8_t>(rest_[i]);
        }
        rest_.remove_prefix(4);
        return v;
    }
    std::optional<std::uint64_t> u64() {
        auto high = u32();
        auto low = u32();
        if (!high || !low) {
            return std::nullopt;
        }
        return std::uint64_t(*high) << 32 | *low;
    }
    std::optional<std::string_view> string() {
        auto size = u32();
        if (!size || rest_.size() < *size) {
            return std::nullopt;
        }
        auto v = rest_.substr(0, *size);
        rest_.remove_prefix(*size);
        return v;
    }
    std::optional<Attributes> attributes() {
        auto flags = u32();
        if (!flags) {
            return std::nullopt;
        }
        Attributes a;
        if (*flags & kAttrSize) {
            a.size = u64();
            if (!a.size) {
                return std::nullopt;
            }
        }
        if (*flags & kAttrUidGid) {
            a.uid = u32();
            a.gid = u32();
            if (!a.gid) {
                return std::nullopt;
            }
        }
        if (*flags & kAttrPermissions) {
            a.permissions = u32();
            if (!a.permissions) {
                return std::nullopt;
            }
        }
        if (*flags & kAttrTimes) {
            a.atime = u32();
            a.mtime = u32();
            if (!a.mtime) {
                return std::nullopt;
            }
        }
        if (*flags & kAttrExtended) {
            auto count = u32();
            if (!count) {
                return std::nullopt;
            }
            for (std::uint32_t i = 0; i < *count; ++i) {
                if (!string() || !string()) {
                    return std::nullopt;
                }
            }
        }
        return a;
    }

  private:
    std::string_view rest_;
};

// One reply: its type and what follows the request id.
struct Reply {
    std::uint8_t type = 0;
    std::string body;
};

// The next whole packet of the stream (its length, type and the rest).
asio::awaitable<Result<std::pair<std::uint8_t, std::string>>> next_packet(detail::Session& s) {
    for (;;) {
        if (s.pending.size() >= 4) {
            Reader length(std::string_view(s.pending).substr(0, 4));
            const std::uint32_t size = *length.u32();
            if (size < 1 || size > kMaxPacket) {
                co_return std::unexpected(kNoAnswer);
            }
            if (s.pending.size() >= 4 + std::size_t(size)) {
                const auto type = static_cast<std::uint8_t>(s.pending[4]);
                std::string rest = s.pending.substr(5, size - 1);
                s.pending.erase(0, 4 + std::size_t(size));
                co_return std::pair{type, std::move(rest)};
            }
        }
        auto more = co_await s.stream.read();
        if (!more || more->empty()) {
            co_return std::unexpected(kNoAnswer);
        }
        s.pending += *more;
    }
}

// Sends one request and waits for the reply of its id, dropping replies of
// requests given up before.
asio::awaitable<Result<Reply>> exchange_unbounded(detail::Session* s, std::uint8_t type,
                                                  std::uint32_t id, std::string body) {
    std::string packet;
    put32(packet, static_cast<std::uint32_t>(body.size() + 5));
    packet.push_back(static_cast<char>(type));
    put32(packet, id);
    packet += body;
    auto sent = co_await s->stream.write(std::move(packet));
    if (!sent) {
        co_return std::unexpected(kNoAnswer);
    }
    for (;;) {
        auto packet_in = co_await next_packet(*s);
        if (!packet_in) {
            co_return std::unexpected(packet_in.error());
        }
        auto& [reply_type, rest] = *packet_in;
        if (reply_type < kStatusReply || reply_type > kAttrsReply) {
            co_return std::unexpected(kNoAnswer);
        }
        Reader r(rest);
        const auto reply_id = r.u32();
        if (!reply_id) {
            co_return std::unexpected(kNoAnswer);
        }
        if (*reply_id != id) {
            continue;  // a late reply
        }
        co_return Reply{reply_type, rest.substr(4)};
    }
}

// One request at a time; a second while one runs is refused.
struct Busy {
    explicit Busy(detail::Session& s) : s_(s) { s_.busy = true; }
    ~Busy() { s_.busy = false; }
    detail::Session& s_;
};

asio::awaitable<Result<Reply>> exchange(std::shared_ptr<detail::Session> s, std::uint8_t type,
                                        std::string body) {
    if (s->busy || s->ended) {
        co_return std::unexpected(kNoAnswer);
    }
    Busy held(*s);
    const std::uint32_t id = s->next_id++;
    auto asking = exchange_unbounded(s.get(), type, id, std::move(body));
    auto timed = co_await runtime::timeout(s->limit, std::move(asking));
    if (!timed) {
        co_return std::unexpected(kNoAnswer);
    }
    co_return std::move(*timed);
}

// A STATUS reply as a failure, unless it is OK.
Failure status_failure(const Reply& reply) {
    if (reply.type != kStatusReply) {
        return kNoAnswer;
    }
    Reader r(reply.body);
    auto code = r.u32();
    if (!code) {
        return kNoAnswer;
    }
    return Failure{*code};
}

Result<void> as_done(const Result<Reply>& reply) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    Failure f = status_failure(*reply);
    if (f.status == std::optional<std::uint32_t>(0)) {
        return {};
    }
    return std::unexpected(f);
}

Result<Handle> as_handle(const Result<Reply>& reply) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->type != kHandleReply) {
        return std::unexpected(status_failure(*reply));
    }
    Reader r(reply->body);
    auto handle = r.string();
    if (!handle || handle->size() > 256) {
        return std::unexpected(kNoAnswer);
    }
    return Handle(*handle);
}

Result<Attributes> as_attributes(const Result<Reply>& reply) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->type != kAttrsReply) {
        return std::unexpected(status_failure(*reply));
    }
    Reader r(reply->body);
    auto attrs = r.attributes();
    if (!attrs) {
        return std::unexpected(kNoAnswer);
    }
    return *attrs;
}

Result<std::vector<Name>> as_names(const Result<Reply>& reply) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->type != kNameReply) {
        return std::unexpected(status_failure(*reply));
    }
    Reader r(reply->body);
    auto count = r.u32();
    if (!count || *count > kMaxNames) {
        return std::unexpected(kNoAnswer);
    }
    std::vector<Name> names;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto filename = r.string();
        auto longname = r.string();
        auto attrs = longname ? r.attributes() : std::nullopt;
        if (!filename || !attrs) {
            return std::unexpected(kNoAnswer);
        }
        names.push_back(Name{std::string(*filename), std::string(*longname), *attrs});
    }
    return names;
}

std::string path_body(std::string_view path) {
    std::string body;
    put_string(body, path);
    return body;
}

}  // namespace

asio::awaitable<Result<Client>> Client::start(ssh::link::ByteStream stream,
                                              std::chrono::milliseconds limit) {
    auto session = std::make_shared<detail::Session>(std::move(stream), limit);
    auto greet = [](std::shared_ptr<detail::Session> s) -> asio::awaitable<Result<void>> {
        std::string init;
        put32(init, 5);
        init.push_back(static_cast<char>(kInit));
        put32(init, kVersion);
        auto sent = co_await s->stream.write(std::move(init));
        if (!sent) {
            co_return std::unexpected(kNoAnswer);
        }
        auto packet = co_await next_packet(*s);
        if (!packet) {
            co_return std::unexpected(packet.error());
        }
        Reader r(packet->second);
        if (packet->first != kVersionReply || r.u32() != std::optional<std::uint32_t>(kVersion)) {
            co_return std::unexpected(kNoAnswer);
        }
        co_return Result<void>{};
    };
    auto greeting = greet(session);
    auto timed = co_await runtime::timeout(limit, std::move(greeting));
    if (!timed || !*timed) {
        co_await session->stream.close();
        co_return std::unexpected(kNoAnswer);
    }
    co_return Client(std::move(session));
}

asio::awaitable<Result<std::vector<Name>>> Client::realpath(std::string path) {
    std::string body = path_body(path);
    auto reply = co_await exchange(session_, kRealpath, std::move(body));
    co_return as_names(reply);
}

asio::awaitable<Result<Handle>> Client::opendir(std::string path) {
    std::string body = path_body(path);
    auto reply = co_await exchange(session_, kOpendir, std::move(body));
    co_return as_handle(reply);
}

asio::awaitable<Result<std::vector<Name>>> Client::readdir(Handle handle) {
    std::string body = path_body(handle);
    auto reply = co_await exchange(session_, kReaddir, std::move(body));
    co_return as_names(reply);
}

asio::awaitable<Result<void>> Client::close(Handle handle) {
    std::string body = path_body(handle);
    auto reply = co_await exchange(session_, kClose, std::move(body));
    co_return as_done(reply);
}

asio::awaitable<Result<Attributes>> Client::stat(std::string path) {
    std::string body = path_body(path);
    auto reply = co_await exchange(session_, kStat, std::move(body));
    co_return as_attributes(reply);
}

asio::awaitable<Result<Attributes>> Client::lstat(std::string path) {
    std::string body = path_body(path);
    auto reply = co_await exchange(session_, kLstat, std::move(body));
    co_return as_attributes(reply);
}

asio::awaitable<Result<Attributes>> Client::fstat(Handle handle) {
    std::string body = path_body(handle);
    auto reply = co_await exchange(session_, kFstat, std::move(body));
    co_return as_attributes(reply);
}

asio::awaitable<Result<Handle>> Client::open(std::string path, std::uint32_t flags) {
    std::string body = path_body(path);
    put32(body, flags);
    put32(body, 0);  // no attributes
    auto reply = co_await exchange(session_, kOpen, std::move(body));
    co_return as_handle(reply);
}

asio::awaitable<Result<std::string>> Client::read(Handle handle, std::uint64_t offset,
                                                  std::uint32_t length) {
    if (length > kMaxData) {
        co_return std::unexpected(kNoAnswer);
    }
    std::string body = path_body(handle);
    put64(body, offset);
    put32(body, length);
    auto reply = co_await exchange(session_, kReadRequest, std::move(body));
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    if (reply->type != kDataReply) {
        co_return std::unexpected(status_failure(*reply));
    }
    Reader r(reply->body);
    auto data = r.string();
    if (!data || data->size() > length) {
        co_return std::unexpected(kNoAnswer);
    }
    co_return std::string(*data);
}

asio::awaitable<Result<void>> Client::write(Handle handle, std::uint64_t offset, std::string data) {
    if (data.size() > kMaxData) {
        co_return std::unexpected(kNoAnswer);
    }
    std::string body = path_body(handle);
    put64(body, offset);
    put_string(body, data);
    auto reply = co_await exchange(session_, kWriteRequest, std::move(body));
    co_return as_done(reply);
}

asio::awaitable<Result<void>> Client::remove(std::string path) {
    std::string body = path_body(path);
    auto reply = co_await exchange(session_, kRemove, std::move(body));
    co_return as_done(reply);
}

asio::awaitable<void> Client::end() {
    if (!session_->ended) {
        session_->ended = true;
        co_await session_->stream.close();
    }
}

}  // namespace hub::fleet::sessions::files::sftp
