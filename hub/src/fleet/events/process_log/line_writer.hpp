#pragma once

// Writing the process log's lines to standard output from any number of
// threads without making them wait on each other or on the descriptor: a
// caller appends its line to one buffer under a short lock, and one writer
// thread takes everything gathered so far in a single write.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hub::fleet::events::process_log {

class LineWriter {
  public:
    // Past this many bytes waiting, callers wait for the writer: a reader
    // that stopped reading slows the hub down instead of losing lines.
    static constexpr std::size_t held_limit = std::size_t{64} << 20;

    explicit LineWriter(int fd);
    // Writes what is held, then stops the writer thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Adds `line` and a line end; whole lines go out in the order added.
    void write(std::string_view line);

    // Returns once every line added before the call is written (or the
    // descriptor failed).
    void flush();

  private:
    void run();

    const int fd_;
    std::mutex mutex_;
    std::condition_variable work_;  // the writer: lines are waiting, or stop
    std::condition_variable done_;  // callers: a batch went out
    std::string held_;
    std::string writing_;
    std::size_t added_ = 0;    // bytes added so far
    std::size_t written_ = 0;  // bytes written (or given up on) so far
    bool idle_ = false;        // the writer waits for lines
    bool stop_ = false;
    std::thread thread_;
};

// Returns once every line the installed process log was given before the
// call has been written out (nothing without one, or with another writer).
// Lines reach standard output in batches, so a stop or an exit that must not
// lose lines calls this first.
void flush();

}  // namespace hub::fleet::events::process_log
