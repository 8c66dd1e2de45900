#pragma once

// The hub's own SFTP client, version 3, over the byte stream of a device's
// "sftp" subsystem channel: the eleven requests the file transfers need,
// each answer awaited under the client's time limit. Reads and writes may
// also be sent ahead, many in flight, and their answers taken later in any
// order. Replies are matched to their request by id; a reply that comes
// after its request was given up is read and dropped. No reply may be
// larger than kMaxPacket, and reads and writes are bounded by kMaxData: a
// request past a limit is refused by the client itself.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/ssh/link.hpp"

namespace hub::fleet::sessions::files::sftp {

namespace asio = boost::asio;

inline constexpr std::uint32_t kVersion = 3;
// The largest reply the client takes (a READDIR batch or a READ answer).
inline constexpr std::size_t kMaxPacket = 1 << 20;
// The most bytes one READ may ask for and one WRITE may carry.
inline constexpr std::size_t kMaxData = 1 << 18;

// Status codes of version 3.
enum class Status : std::uint32_t {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
};

// OPEN's flags.
inline constexpr std::uint32_t kRead = 0x01;
inline constexpr std::uint32_t kWrite = 0x02;
inline constexpr std::uint32_t kCreate = 0x08;
inline constexpr std::uint32_t kExclusive = 0x20;

struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;
    friend bool operator==(const Attributes&, const Attributes&) = default;
};

// One name of a NAME reply; the names are bytes as the server sent them.
struct Name {
    std::string filename;
    std::string longname;
    Attributes attrs;
};

// Why a request failed: the status the server answered, or none when there
// was no answer to read (the channel failed, the limit passed, the reply
// was of another kind or malformed, or the client refused the request).
struct Failure {
    std::optional<std::uint32_t> status;
    friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using Result = std::expected<T, Failure>;

using Handle = std::string;

namespace detail {
struct Session;
}

class Client {
  public:
    // INIT and VERSION over the stream; every request after it, and the
    // version exchange itself, has `limit`.
    static asio::awaitable<Result<Client>> start(ssh::link::ByteStream stream,
                                                 std::chrono::milliseconds limit);

    asio::awaitable<Result<std::vector<Name>>> realpath(std::string path);
    asio::awaitable<Result<Handle>> opendir(std::string path);
    // A batch of names; the end of the directory is the status Eof.
    asio::awaitable<Result<std::vector<Name>>> readdir(Handle handle);
    asio::awaitable<Result<void>> close(Handle handle);
    asio::awaitable<Result<Attributes>> stat(std::string path);
    asio::awaitable<Result<Attributes>> lstat(std::string path);
    asio::awaitable<Result<Attributes>> fstat(Handle handle);
    // With no attributes: a new file gets the server's default permissions.
    asio::awaitable<Result<Handle>> open(std::string path, std::uint32_t flags);
    // Data (possibly fewer bytes than asked); the end of the file is Eof.
    asio::awaitable<Result<std::string>> read(Handle handle, std::uint64_t offset,
                                              std::uint32_t length);
    asio::awaitable<Result<void>> write(Handle handle, std::uint64_t offset, std::string data);
    asio::awaitable<Result<void>> remove(std::string path);

    // A READ or WRITE handed to the stream without waiting: its request
    // id, whose answer read_answer or write_answer takes later (answers
    // that come first for other requests in flight are kept for theirs).
    // Requests go out in the order they were sent. One caller waits for
    // answers at a time; a request given up is forgotten, so its answer is
    // dropped when it comes.
    using RequestId = std::uint32_t;
    Result<RequestId> send_read(const Handle& handle, std::uint64_t offset, std::uint32_t length);
    asio::awaitable<Result<std::string>> read_answer(RequestId id, std::uint32_t length);
    Result<RequestId> send_write(const Handle& handle, std::uint64_t offset, std::string_view data);
    // The same for the data after the first `front` bytes of `frame`: when
    // they are room enough, the request's header is written into them and
    // the frame goes to the stream as it is, without a copy of its data.
    Result<RequestId> send_write(const Handle& handle, std::uint64_t offset, std::string frame,
                                 std::size_t front);
    asio::awaitable<Result<void>> write_answer(RequestId id);
    void forget(RequestId id);
    // The requests sent between hold and release go to the stream as one
    // write at the release: a window of reads topped up at once costs the
    // connection one packet instead of one each.
    void hold();
    void release();

    // Closes the channel.
    asio::awaitable<void> end();

  private:
    explicit Client(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}
    std::shared_ptr<detail::Session> session_;
};

}  // namespace hub::fleet::sessions::files::sftp
