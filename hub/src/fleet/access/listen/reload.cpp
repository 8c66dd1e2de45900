/*
 * Keeps the served certificate pair in step with its two files. A coroutine sleeps until the
 * deadline held in its Reload, then runs a check that compares fresh file stamps with the
 * remembered ones and, on a difference, loads the pair and swaps it into the shared holder. File
 * work goes to the blocking workers, while the schedule and the stamps are touched only by the
 * coroutine. The handle returned by spawn ends the loop when it is released.
 */
#include "fleet/access/listen/reload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "fleet/access/listen/error.hpp"

namespace hub::fleet::access::listen::reload {

namespace {

std::expected<FileStamp, Fault> stamp_of(const std::string& path, Fault::Kind kind) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(Fault{
            kind, io_kind(boost::system::error_code(errno, boost::system::system_category()))});
    }
    FileStamp s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    // The nanosecond part is kept, so two writes of equal size within one second can still be told
    // apart.
    s.modified =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return s;
}

}  // namespace

// The certificate is looked at first, so when both files are missing the fault names the
// certificate.
std::expected<Stamps, Fault> stamps(const TlsFiles& files) {
    auto cert = stamp_of(files.certificate, Fault::Kind::CertificateFile);
    if (!cert) {
        return std::unexpected(cert.error());
    }
    auto key = stamp_of(files.key, Fault::Kind::KeyFile);
    if (!key) {
        return std::unexpected(key.error());
    }
    return Stamps{*cert, *key};
}

// A deadline already past gives zero; one pushed far off by a clock set back gives at most one
// interval.
std::chrono::nanoseconds Reload::wait(SystemTime now) const {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - now);
    return std::clamp(left, std::chrono::nanoseconds::zero(),
                      std::chrono::nanoseconds(reload_interval));
}

bool Reload::begin(SystemTime now) {
    // A deadline more than one interval away means the clock was set back, and counts as due. Set
    // at 10:00 for 11:00, then the clock moved to 08:00: three hours are left, so the check runs
    // and the next deadline is 09:00.
    if (now < deadline_ && deadline_ - now <= reload_interval) {
        return false;
    }
    // Moved before the check runs: a failing check is retried an hour later.
    deadline_ = now + reload_interval;
    return true;
}

// Any difference counts, so a file replaced by an older one is loaded too.
bool Reload::changed(const Stamps& now) const {
    return now.certificate.size != stamps_.certificate.size ||
           now.certificate.modified != stamps_.certificate.modified ||
           now.key.size != stamps_.key.size || now.key.modified != stamps_.key.modified;
}

asio::awaitable<Checked> check(Reload& reload, Served served, Now now, Workers workers) {
    if (!reload.begin(now())) {
        co_return Checked{Outcome::NotDue, std::nullopt};
    }
    const TlsFiles files = served.files;
    const std::function<std::expected<Stamps, Fault>()> take = [files] { return stamps(files); };
    auto taken = co_await blocking<Stamps>(workers, take);
    if (!taken) {
        co_return Checked{Outcome::Failed, taken.error()};
    }
    if (!reload.changed(*taken)) {
        co_return Checked{Outcome::Unchanged, std::nullopt};
    }
    const std::function<std::expected<std::shared_ptr<const certificate::CertifiedKey>, Fault>()>
        load = [files] { return certificate::load(files); };
    auto loaded =
        co_await blocking<std::shared_ptr<const certificate::CertifiedKey>>(workers, load);
    if (!loaded) {
        co_return Checked{Outcome::Failed, loaded.error()};
    }
    served.current->swap(std::move(*loaded));
    // Stored only after a successful load, so a failed pair is tried again at the next check even
    // if the files stay as they are. These stamps predate the load: a file written in between
    // differs from them next time.
    reload.store(*taken);
    co_return Checked{Outcome::Reloaded, std::nullopt};
}

void log(const LogSink& sink, const Checked& checked) {
    if (checked.outcome == Outcome::Reloaded) {
        write(sink, LogLine{Level::Info, "TLS certificate reloaded", {}});
    } else if (checked.outcome == Outcome::Failed && checked.fault) {
        write(sink,
              LogLine{Level::Warning,
                      "TLS certificate reload failed; the previous certificate is still served",
                      {{"fault", std::string(certificate::word(checked.fault->kind))}}});
    }
}

Reloading& Reloading::operator=(Reloading&& other) noexcept {
    // Without this test, a self-move would stop the running reloader.
    if (this != &other) {
        release();
        running_ = std::move(other.running_);
    }
    return *this;
}

Reloading::~Reloading() {
    release();
}

void Reloading::release() {
    running_.stop();
    running_ = runtime::Stoppable();
}

namespace {

asio::awaitable<void> reloading(Reload reload, Served served, Now now, Workers workers,
                                LogSink sink) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(reload.wait(now()));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;  // stopped
        }
        // The timer is steady but the deadline is wall-clock time, so a wake can come early; the
        // check then answers NotDue and the loop sleeps for the rest.
        auto checked = co_await check(reload, served, now, workers);
        log(sink, checked);
    }
}

}  // namespace

Reloading spawn(const asio::any_io_executor& executor, Reload reload, Served served, Now now,
                Workers workers, LogSink sink) {
    // A strand of its own: the handle may be dropped on any of the
    // listener's threads, and the stop is given where the reloader runs.
    asio::any_io_executor strand = asio::make_strand(executor);
    auto body = reloading(std::move(reload), std::move(served), std::move(now), std::move(workers),
                          std::move(sink));
    return Reloading(runtime::Stoppable::spawn(strand, std::move(body)));
}

}  // namespace hub::fleet::access::listen::reload
