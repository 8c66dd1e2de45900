#include "serve/database.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "config.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/blocking.hpp"

namespace hub::serve {

namespace {

constexpr fleet::events::process_log::Logger logger{"pelko_hub"};

constexpr std::string_view white_space = " \t\r\n\v\f";

// Text that is overwritten with zeros when it goes.
struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The short description of an I/O failure, without the path.
std::string kind_of(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return "not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        case EILSEQ:
            return "invalid data";
        default:
            return "other error";
    }
}

// Reads the whole file into `out`; 0 or the errno value.
int read_file(const std::filesystem::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char buffer[4096];
    int failure = 0;
    while (true) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    return failure;
}

}  // namespace

pg::PoolSettings pool_settings() {
    pg::PoolSettings s;
    // The hub's whole bound, the serving hub's claim on its database
    // (claim_database) among them: it holds one of these while it serves.
    s.max_connections = 10;
    s.min_connections = 0;
    s.acquire_limit = std::chrono::seconds(30);
    s.slow_acquire = std::chrono::seconds(2);
    s.idle_limit = std::chrono::seconds(600);
    s.lifetime = std::chrono::seconds(1800);
    s.test_before_use = true;
    s.first_retry = std::chrono::milliseconds(10);
    // Single statements share a connection only 8 at a time, so that under
    // load they spread over more of the pool's connections (more backends
    // at work at once) rather than queue behind one another on a few.
    s.pipeline_depth = 8;
    // Through the process log (nothing when it is not running), never onto
    // standard error, which carries only the final error line.
    s.on_slow_acquire = [](std::chrono::milliseconds waited) {
        logger.warn("slow database connection", {{"waited_ms", waited.count()}});
    };
    return s;
}

asio::awaitable<std::expected<pg::Pool, StartError>> connect(asio::any_io_executor ex,
                                                             const std::filesystem::path& file) {
    Wiped contents;
    const int failure = co_await runtime::blocking(runtime::blocking_pool(runtime::Work::Files),
                                                   [&] { return read_file(file, contents.text); });
    if (failure != 0) {
        co_return std::unexpected(
            StartError{.kind = StartError::Kind::DatabaseUrlFile, .shown = kind_of(failure)});
    }
    if (!config::is_utf8(contents.text)) {
        co_return std::unexpected(
            StartError{.kind = StartError::Kind::DatabaseUrlFile, .shown = kind_of(EILSEQ)});
    }
    std::string_view url = contents.text;
    const auto first = url.find_first_not_of(white_space);
    url = first == std::string_view::npos ? std::string_view{} : url.substr(first);
    url = url.substr(0, url.find_last_not_of(white_space) + 1);
    // Handed by name: GCC 12 mishandles temporaries inside an awaited call.
    const auto settings = pool_settings();
    auto pool = co_await pg::Pool::connect(ex, url, settings);
    if (!pool) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::DatabaseUnavailable,
                                             .cause = pg::describe(pool.error())});
    }
    co_return std::move(*pool);
}

}  // namespace hub::serve
