#pragma once

// The certificate reloader: once an hour it looks at the two files and, when
// either changed in size or modification time, loads them again and swaps the
// served pair. A bad new pair never replaces a good one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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
#include "runtime/stoppable.hpp"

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
// the fault "interrupted". `work` must outlive the call (a named local:
// GCC 12 destroys a temporary of a co_await expression twice).
template <class T>
asio::awaitable<std::expected<T, Fault>> blocking(
    Workers workers, const std::function<std::expected<T, Fault>()>& work) {
    std::optional<std::expected<T, Fault>> out;
    // Named, then moved in: GCC 12 destroys a lambda made inside a co_await
    // operand twice.
    auto start = [&out, &work, workers](auto handler) {
        auto back = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(back);
        asio::post(workers,
                   [&out, &work, handler = std::move(handler), guard = std::move(guard)]() mutable {
                       try {
                           out.emplace(work());
                       } catch (...) {
                           // Delivers nothing: the caller sees "interrupted".
                       }
                       auto back = guard.get_executor();
                       asio::post(back, std::move(handler));
                   });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start),
                                                                         asio::use_awaitable);
    if (!out) {
        co_return std::unexpected(Fault{Fault::Kind::Interrupted});
    }
    co_return std::move(*out);
}

// One due test and what follows it (stamps, load, swap).
asio::awaitable<Checked> check(Reload& reload, Served served, Now now, Workers workers);
void log(const LogSink& sink, const Checked& checked);

// The running reloader; dropping the handle stops it, from any thread.
class Reloading {
  public:
    Reloading() = default;
    explicit Reloading(runtime::Stoppable running) : running_(std::move(running)) {}
    Reloading(Reloading&&) noexcept = default;
    Reloading& operator=(Reloading&&) noexcept;
    ~Reloading();

  private:
    void release();
    runtime::Stoppable running_;
};

// Spawns the reloader on `executor`; it runs until the handle is dropped.
Reloading spawn(const asio::any_io_executor& executor, Reload reload, Served served, Now now,
                Workers workers, LogSink sink);

}  // namespace hub::fleet::access::listen::reload
