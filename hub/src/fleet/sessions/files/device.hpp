#pragma once

// The device side of a files session: `Remote` over the session's SFTP
// client, with every SFTP failure turned into a refusal the operator reads
// (the session goes on) or a `Broken` device side (the session ends), and
// the filter that decides which directory entries a listing shows.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/sessions/files/protocol.hpp"
#include "fleet/sessions/files/sftp.hpp"
#include "fleet/ssh/link.hpp"

namespace hub::fleet::sessions::files {

namespace asio = boost::asio;

// What the operator is told instead of the transfer asked for.
using protocol::Refusal;
using protocol::word;

// The longest resolved path a listing answers.
inline constexpr std::size_t kMaxPath = 4096;
// The most entries one listing shows.
inline constexpr std::size_t kListingLimit = 10000;

namespace device {

enum class Broken { Sftp, Settings };
// "the SFTP session with the device failed", "the device's settings could
// not be read".
std::string_view display(Broken broken);

using Failure = std::variant<Refusal, Broken>;
template <class T>
using Result = std::expected<T, Failure>;

using protocol::Entry;

struct Listing {
    std::string path;
    std::vector<Entry> entries;
};

struct Download {
    sftp::Handle handle;
    std::uint64_t size = 0;
};

// An SFTP directory entry as a listing shows it, or none when it is left
// out: names of 1 to 1024 bytes of UTF-8 without "/" or NUL, not "." or
// "..", of a regular file, a directory or a symbolic link.
std::optional<Entry> entry(const sftp::Name& name);

// The status mapping: NO_SUCH_FILE is NOT_FOUND; NO_CONNECTION and
// CONNECTION_LOST, and no status at all, break the session; every other
// status is DENIED.
Failure mapped(const sftp::Failure& failure);

class Remote {
  public:
    explicit Remote(sftp::Client client) : client_(std::move(client)) {}

    asio::awaitable<Result<Listing>> list(std::string path, std::size_t limit);
    asio::awaitable<Result<std::vector<Entry>>> entries(sftp::Handle handle, std::size_t limit);
    asio::awaitable<Result<Download>> open_download(std::string path);
    asio::awaitable<Result<sftp::Handle>> create(std::string path);
    // Empty at the end of the file.
    asio::awaitable<Result<std::string>> read(sftp::Handle handle, std::uint64_t offset,
                                              std::uint32_t length);
    asio::awaitable<Result<void>> write(sftp::Handle handle, std::uint64_t offset,
                                        std::string bytes);
    // Reads and writes sent ahead, their answers taken later by request id
    // (sftp::Client); a failure of either half breaks the session.
    using RequestId = sftp::Client::RequestId;
    Result<RequestId> send_read(const sftp::Handle& handle, std::uint64_t offset,
                                std::uint32_t length);
    // Empty at the end of the file.
    asio::awaitable<Result<std::string>> read_answer(RequestId id, std::uint32_t length);
    // The frame's bytes after its first `front` (sftp::Client::send_write).
    Result<RequestId> send_write(const sftp::Handle& handle, std::uint64_t offset,
                                 std::string frame, std::size_t front);
    asio::awaitable<Result<void>> write_answer(RequestId id);
    // Its answer is dropped when it comes.
    void forget(RequestId id) { client_.forget(id); }
    // Requests sent in between go out together (sftp::Client::hold).
    void hold() { client_.hold(); }
    void release() { client_.release(); }

    asio::awaitable<Result<void>> close(sftp::Handle handle);
    // NO_SUCH_FILE counts as removed: what was to go is gone.
    asio::awaitable<Result<void>> remove(std::string path);
    // The keep-alive: a REALPATH of ".".
    asio::awaitable<Result<void>> alive();

    asio::awaitable<void> end() { co_await client_.end(); }

  private:
    sftp::Client client_;
};

// The SFTP session over the device's "sftp" channel; each request then has
// `limit`.
asio::awaitable<Result<std::shared_ptr<Remote>>> start(ssh::link::ByteStream stream,
                                                       std::chrono::milliseconds limit);

}  // namespace device

}  // namespace hub::fleet::sessions::files
