#pragma once

// The certificate reloader: once an hour it looks at the two files and, when
// either changed in size or modification time, loads them again and swaps the
// served pair. A bad new pair never replaces a good one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "fleet/access/listen/certificate.hpp"
#include "fleet/access/listen/log.hpp"

namespace hub::fleet::access::listen::reload {

namespace asio = boost::asio;
using certificate::Fault;
using certificate::TlsFiles;
using SystemTime = std::chrono::system_clock::time_point;
using Now = std::function<SystemTime()>;
using Workers = asio::thread_pool::executor_type;

// How often the files are looked at.
inline constexpr std::chrono::seconds reload_interval{3600};

struct FileStamp {
    std::uint64_t size = 0;
    std::optional<std::chrono::nanoseconds> modified;  // since the epoch
    bool operator==(const FileStamp&) const = default;
};

struct Stamps {
    FileStamp certificate;
    FileStamp key;
    bool operator==(const Stamps&) const = default;
};

// Follows symbolic links, as the files are read through them.
std::expected<Stamps, Fault> stamps(const TlsFiles& files);

class Reload {
  public:
    Reload(Stamps stamps, SystemTime now) : stamps_(stamps), deadline_(now + reload_interval) {}
    std::chrono::nanoseconds wait(SystemTime now) const;
    bool begin(SystemTime now);
    bool changed(const Stamps& now) const;
    void store(Stamps stamps) { stamps_ = stamps; }
    SystemTime deadline() const { return deadline_; }

  private:
    Stamps stamps_;
    SystemTime deadline_;
};

// What the reloader works on.
struct Served {
    TlsFiles files;
    std::shared_ptr<certificate::Current> current;
};

enum class Outcome { NotDue, Unchanged, Reloaded, Failed };

struct Checked {
    Outcome outcome;
    std::optional<Fault> fault;
};

// Runs `work` on a blocking worker; a worker that delivers nothing gives
// the fault "interrupted".
template <class T>
asio::awaitable<std::expected<T, Fault>> blocking(Workers workers,
                                                  std::function<std::expected<T, Fault>()> work) {
    try {
        co_return co_await asio::co_spawn(
            workers,
            [work = std::move(work)]() -> asio::awaitable<std::expected<T, Fault>> {
                co_return work();
            },
            asio::use_awaitable);
    } catch (...) {
        co_return std::unexpected(Fault{Fault::Kind::Interrupted});
    }
}

// One due test and what follows it (stamps, load, swap).
asio::awaitable<Checked> check(Reload& reload, const Served& served, const Now& now,
                               Workers workers);
void log(const LogSink& sink, const Checked& checked);

// The running reloader; dropping the handle stops it.
class Reloading {
  public:
    Reloading() = default;
    Reloading(asio::any_io_executor executor, std::shared_ptr<asio::cancellation_signal> stop)
        : executor_(std::move(executor)), stop_(std::move(stop)) {}
    Reloading(Reloading&&) noexcept = default;
    Reloading& operator=(Reloading&&) noexcept;
    ~Reloading();

  private:
    void release();
    asio::any_io_executor executor_;
    std::shared_ptr<asio::cancellation_signal> stop_;
};

// Spawns the reloader on `executor`; it runs until the handle is dropped.
Reloading spawn(const asio::any_io_executor& executor, Reload reload, Served served, Now now,
                Workers workers, LogSink sink);

}  // namespace hub::fleet::access::listen::reload
