#include "fleet/sessions/files/sftp.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/time.hpp"

namespace hub::fleet::sessions::files::sftp {

namespace detail {

// One reply: its type and what follows the request id; of a DATA reply
// only its data, taken out of the stream in one copy.
struct Reply {
    std::uint8_t type = 0;
    std::string body;
    bool data = false;  // the body is a DATA reply's data
};

struct Session {
    explicit Session(ssh::link::ByteStream s, std::chrono::milliseconds l)
        : stream(std::move(s)), limit(l) {}

    ssh::link::ByteStream stream;
    std::chrono::milliseconds limit;
    // Bytes of the stream read, those before `taken` already taken as
    // packets.
    std::string pending;
    std::size_t taken = 0;
    std::uint32_t next_id = 1;
    // Requests sent whose answers are still wanted, and the answers read
    // for one of them while another was awaited.
    std::unordered_set<std::uint32_t> wanted;
    std::unordered_map<std::uint32_t, Reply> arrived;
    bool reading = false;  // one caller reads the stream at a time
    // Requests held back to go out together (see Client::hold).
    bool holding = false;
    std::string held;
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

using detail::Reply;

// Reads until the next packet of the stream is whole, and gives its length
// (of what follows the length field); the packet is then the next bytes
// not taken, until `take_packet`.
asio::awaitable<Result<std::uint32_t>> next_packet(detail::Session& s) {
    for (;;) {
        const std::string_view rest = std::string_view(s.pending).substr(s.taken);
        if (rest.size() >= 4) {
            Reader length(rest.substr(0, 4));
            const std::uint32_t size = *length.u32();
            if (size < 1 || size > kMaxPacket) {
                co_return std::unexpected(kNoAnswer);
            }
            if (rest.size() >= 4 + std::size_t(size)) {
                co_return size;
            }
        }
        auto more = co_await s.stream.read();
        if (!more || more->empty()) {
            co_return std::unexpected(kNoAnswer);
        }
        // What was taken goes first, so that the buffer holds at most a
        // packet and one read; with nothing left over, the read is the
        // buffer.
        if (s.taken == s.pending.size()) {
            s.pending = std::move(*more);
        } else {
            s.pending.erase(0, s.taken);
            s.pending += *more;
        }
        s.taken = 0;
    }
}

// The packet `next_packet` found, after its length field.
std::string_view packet_of(const detail::Session& s, std::uint32_t size) {
    return std::string_view(s.pending).substr(s.taken + 4, size);
}

void take_packet(detail::Session& s, std::uint32_t size) {
    s.taken += 4 + std::size_t(size);
    if (s.taken == s.pending.size()) {
        s.pending.clear();
        s.taken = 0;
    }
}

// A reply of `type` from what follows its request id.
Reply reply_of(std::uint8_t type, std::string_view rest) {
    if (type == kDataReply) {
        Reader r(rest);
        if (auto data = r.string()) {
            return Reply{type, std::string(*data), true};
        }
    }
    return Reply{type, std::string(rest), false};
}

// Holds a flag of the session for as long as it lives.
struct Held {
    explicit Held(bool& flag) : flag_(flag) { flag_ = true; }
    ~Held() { flag_ = false; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool& flag_;
};

// Sends one request of `body` and then `data`, handed to the stream in
// the order of sending without waiting for it to go out: a request that
// cannot be sent ends the stream, and with it the wait for its answer.
// Its id is then wanted.
Result<std::uint32_t> send_request(detail::Session& s, std::uint8_t type, std::string_view body,
                                   std::string_view data = {}) {
    if (s.ended) {
        return std::unexpected(kNoAnswer);
    }
    const std::uint32_t id = s.next_id++;
    std::string packet;
    packet.reserve(9 + body.size() + data.size());
    put32(packet, static_cast<std::uint32_t>(body.size() + data.size() + 5));
    packet.push_back(static_cast<char>(type));
    put32(packet, id);
    packet += body;
    packet += data;
    s.wanted.insert(id);
    if (s.holding) {
        s.held += packet;
    } else {
        s.stream.queue(std::move(packet));
    }
    return id;
}

// Reads packets until the reply of `id`, keeping those of other wanted
// requests and dropping those of requests given up.
asio::awaitable<Result<Reply>> answer_unbounded(detail::Session* s, std::uint32_t id) {
    for (;;) {
        if (auto kept = s->arrived.find(id); kept != s->arrived.end()) {
            Reply reply = std::move(kept->second);
            s->arrived.erase(kept);
            co_return reply;
        }
        auto packet_in = co_await next_packet(*s);
        if (!packet_in) {
            co_return std::unexpected(packet_in.error());
        }
        const std::uint32_t size = *packet_in;
        const std::string_view packet = packet_of(*s, size);
        const auto reply_type = static_cast<std::uint8_t>(packet[0]);
        Reader r(packet.substr(1));
        const auto reply_id = r.u32();
        if (reply_type < kStatusReply || reply_type > kAttrsReply || !reply_id) {
            take_packet(*s, size);
            co_return std::unexpected(kNoAnswer);
        }
        const bool mine = *reply_id == id;
        const bool kept = !mine && s->wanted.contains(*reply_id);
        std::optional<Reply> reply;
        if (mine || kept) {
            reply = reply_of(reply_type, packet.substr(5));
        }
        take_packet(*s, size);
        if (mine) {
            co_return std::move(*reply);
        }
        if (kept) {
            s->arrived.emplace(*reply_id, std::move(*reply));
        }
        // Otherwise a late reply of a request given up: dropped.
    }
}

// A request that is no longer wanted once its wait ends, however it ends
// (a wait given up at the limit drops its frame): its late answer is then
// dropped, not kept.
struct Wanted {
    Wanted(detail::Session& s, std::uint32_t id) : s_(s), id_(id) {}
    ~Wanted() {
        s_.wanted.erase(id_);
        s_.arrived.erase(id_);
    }
    Wanted(const Wanted&) = delete;
    Wanted& operator=(const Wanted&) = delete;
    detail::Session& s_;
    std::uint32_t id_;
};

asio::awaitable<Result<Reply>> answer_once(std::shared_ptr<detail::Session> s, std::uint32_t id) {
    Wanted done_with(*s, id);
    co_return co_await answer_unbounded(s.get(), id);
}

asio::awaitable<Result<Reply>> exchange_once(std::shared_ptr<detail::Session> s, std::uint8_t type,
                                             std::string body) {
    const auto sent = send_request(*s, type, body);
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    auto waiting = answer_once(std::move(s), *sent);
    co_return co_await std::move(waiting);
}

// The reply of a request sent before, under the client's limit.
asio::awaitable<Result<Reply>> answer(std::shared_ptr<detail::Session> s, std::uint32_t id) {
    if (s->reading || s->ended || !s->wanted.contains(id)) {
        Wanted given_up(*s, id);
        co_return std::unexpected(kNoAnswer);
    }
    Held held(s->reading);
    auto waiting = answer_once(s, id);
    auto timed = co_await runtime::timeout(s->limit, std::move(waiting));
    if (!timed) {
        co_return std::unexpected(kNoAnswer);
    }
    co_return std::move(*timed);
}

// One request and its reply, the whole under the client's limit.
asio::awaitable<Result<Reply>> exchange(std::shared_ptr<detail::Session> s, std::uint8_t type,
                                        std::string body) {
    if (s->reading || s->ended) {
        co_return std::unexpected(kNoAnswer);
    }
    Held held(s->reading);
    auto asking = exchange_once(s, type, std::move(body));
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
        const std::string_view version = packet_of(*s, *packet);
        Reader r(version.substr(1));
        const bool known = static_cast<std::uint8_t>(version[0]) == kVersionReply &&
                           r.u32() == std::optional<std::uint32_t>(kVersion);
        take_packet(*s, *packet);
        if (!known) {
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

namespace {

std::string read_body(std::string_view handle, std::uint64_t offset, std::uint32_t length) {
    std::string body = path_body(handle);
    put64(body, offset);
    put32(body, length);
    return body;
}

// All of a WRITE but its data, which follows it.
std::string write_head(std::string_view handle, std::uint64_t offset, std::size_t size) {
    std::string body = path_body(handle);
    put64(body, offset);
    put32(body, static_cast<std::uint32_t>(size));
    return body;
}

Result<std::string> as_data(Result<Reply> reply, std::uint32_t length) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->type != kDataReply) {
        return std::unexpected(status_failure(*reply));
    }
    if (!reply->data || reply->body.size() > length) {
        return std::unexpected(kNoAnswer);
    }
    return std::move(reply->body);
}

}  // namespace

asio::awaitable<Result<std::string>> Client::read(Handle handle, std::uint64_t offset,
                                                  std::uint32_t length) {
    if (length > kMaxData) {
        co_return std::unexpected(kNoAnswer);
    }
    std::string body = read_body(handle, offset, length);
    auto reply = co_await exchange(session_, kReadRequest, std::move(body));
    co_return as_data(std::move(reply), length);
}

asio::awaitable<Result<void>> Client::write(Handle handle, std::uint64_t offset, std::string data) {
    if (data.size() > kMaxData) {
        co_return std::unexpected(kNoAnswer);
    }
    std::string body = write_head(handle, offset, data.size());
    body += data;
    auto reply = co_await exchange(session_, kWriteRequest, std::move(body));
    co_return as_done(reply);
}

Result<Client::RequestId> Client::send_read(const Handle& handle, std::uint64_t offset,
                                            std::uint32_t length) {
    if (length > kMaxData) {
        return std::unexpected(kNoAnswer);
    }
    const std::string body = read_body(handle, offset, length);
    return send_request(*session_, kReadRequest, body);
}

asio::awaitable<Result<std::string>> Client::read_answer(RequestId id, std::uint32_t length) {
    auto reply = co_await answer(session_, id);
    co_return as_data(std::move(reply), length);
}

Result<Client::RequestId> Client::send_write(const Handle& handle, std::uint64_t offset,
                                             std::string_view data) {
    if (data.size() > kMaxData) {
        return std::unexpected(kNoAnswer);
    }
    const std::string head = write_head(handle, offset, data.size());
    return send_request(*session_, kWriteRequest, head, data);
}

Result<Client::RequestId> Client::send_write(const Handle& handle, std::uint64_t offset,
                                             std::string frame, std::size_t front) {
    const std::string_view data = std::string_view(frame).substr(front);
    if (data.size() > kMaxData) {
        return std::unexpected(kNoAnswer);
    }
    detail::Session& s = *session_;
    const std::string body = write_head(handle, offset, data.size());
    const std::size_t head = 9 + body.size();
    if (s.ended || s.holding || head > front) {
        return send_request(s, kWriteRequest, body, data);
    }
    const std::uint32_t id = s.next_id++;
    std::string packet;
    packet.reserve(head);
    put32(packet, static_cast<std::uint32_t>(body.size() + data.size() + 5));
    packet.push_back(static_cast<char>(kWriteRequest));
    put32(packet, id);
    packet += body;
    const std::size_t from = front - head;
    std::copy(packet.begin(), packet.end(), frame.begin() + static_cast<std::ptrdiff_t>(from));
    s.wanted.insert(id);
    s.stream.queue(std::move(frame), from);
    return id;
}

asio::awaitable<Result<void>> Client::write_answer(RequestId id) {
    auto reply = co_await answer(session_, id);
    co_return as_done(reply);
}

void Client::hold() {
    session_->holding = true;
}

void Client::release() {
    detail::Session& s = *session_;
    s.holding = false;
    if (!s.held.empty()) {
        s.stream.queue(std::exchange(s.held, std::string()));
    }
}

void Client::forget(RequestId id) {
    session_->wanted.erase(id);
    session_->arrived.erase(id);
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
