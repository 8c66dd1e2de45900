#include "fleet/events/process_log/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace hub::fleet::events::process_log {

namespace {

// How long the writer looks for more lines after a batch before it sleeps.
constexpr std::chrono::milliseconds linger{2};
// How often a caller tries the lock before it waits for it.
constexpr int spin_tries = 100;

// A hint to the processor that this is a spin, where it has one.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Writes all of `text`; false once the descriptor fails for good.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void LineWriter::write(std::string_view line) {
    // Every serving thread adds a line per request and holds the lock only
    // for a copy: a short spin usually finds it free again, where going to
    // sleep on it would cost the caller a futex wait and the holder a wake.
    std::unique_lock lock(mutex_, std::defer_lock);
    for (int tries = 0; tries < spin_tries && !lock.try_lock(); ++tries) {
        cpu_pause();
    }
    if (!lock.owns_lock()) {
        lock.lock();
    }
    done_.wait(lock, [this] { return held_.size() < held_limit || stop_; });
    held_.append(line);
    held_.push_back('\n');
    added_ += line.size() + 1;
    // Only a writer that sleeps needs waking; a busy one takes this line
    // with its next batch.
    if (idle_) {
        idle_ = false;
        lock.unlock();
        work_.notify_one();
    }
}

void LineWriter::flush() {
    work_.notify_one();  // no need to sit out the linger
    std::unique_lock lock(mutex_);
    const auto target = added_;
    done_.wait(lock, [&] { return written_ >= target; });
}

void LineWriter::run() {
    bool failed = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (held_.empty()) {
            if (stop_) {
                return;
            }
            // Lingers unasked first, so that steady traffic never has to
            // wake the writer; only after a quiet spell does it sleep until
            // a caller wakes it.
            const auto waiting = [this] { return !held_.empty() || stop_; };
            if (!work_.wait_for(lock, linger, waiting)) {
                idle_ = true;
                work_.wait(lock, waiting);
                idle_ = false;
            }
            continue;
        }
        std::swap(held_, writing_);
        const auto upto = added_;
        lock.unlock();
        // A descriptor that failed stays failed: later lines are dropped
        // rather than kept forever.
        failed = failed || !write_all(fd_, writing_);
        writing_.clear();
        lock.lock();
        written_ = upto;
        done_.notify_all();
    }
}

}  // namespace hub::fleet::events::process_log
