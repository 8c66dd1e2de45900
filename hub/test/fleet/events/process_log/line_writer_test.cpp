/*
 * Checks LineWriter on real file descriptors: a pipe fed by many threads, and a temporary file
 * read back after each flush. Lines must arrive whole, each thread's lines must keep their order,
 * and flush must not return before earlier lines are in the file. No order between threads is
 * expected.
 */
#include "fleet/events/process_log/line_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hub::fleet::events::process_log {
namespace {

// Everything read from `fd` until its end.
std::string read_all(int fd) {
    std::string out;
    char chunk[65536];
    ssize_t n;
    // Ends at 0, which a pipe gives once its write end is closed, or at -1 on an error.
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // For "a\nb\n" this gives "a" and "b" and leaves at at 4, the text's size; an unfinished last
    // line would leave it short.
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(at, text.size()) << "a line without its end";
    return out;
}

TEST(LineWriter, LinesFromManyThreadsArriveWholeAndInTheirOrder) {
    constexpr int threads = 8;
    constexpr int per_thread = 5000;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A reader that drains the pipe meanwhile, so the writer never stalls
    // for good on a full pipe.
    std::string got;
    std::thread reader([&] { got = read_all(pipe_fds[0]); });
    {
        LineWriter writer(pipe_fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&writer, t] {
                // Long enough that a torn write would show.
                const std::string padding(200, static_cast<char>('a' + t));
                for (int i = 0; i < per_thread; ++i) {
                    writer.write(std::to_string(t) + " " + std::to_string(i) + " " + padding);
                }
            });
        }
        // The threads hold the writer by reference, so they must end before the block destroys it.
        for (auto& w : writers) {
            w.join();
        }
    }  // the writer's end writes what it holds
    ::close(pipe_fds[1]);
    // The reader fills got, so it must be done before got is read.
    reader.join();
    ::close(pipe_fds[0]);

    std::vector<int> next(threads, 0);
    int total = 0;
    for (const auto& line : lines_of(got)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        // sscanf reads only the two numbers, so the line is rebuilt in full to catch torn padding.
        EXPECT_EQ(line, std::to_string(t) + " " + std::to_string(i) + " " +
                            std::string(200, static_cast<char>('a' + t)));
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "thread " << t;
        ++total;
    }
    EXPECT_EQ(total, threads * per_thread);
}

TEST(LineWriter, FlushReturnsOnceEveryEarlierLineIsWritten) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(std::tmpfile(), &std::fclose);
    std::FILE* file = owned.get();
    ASSERT_NE(file, nullptr);
    const int fd = ::fileno(file);
    std::string expected;
    // Declared after the file's owner and so destroyed before it, while the descriptor is still
    // open.
    LineWriter writer(fd);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            const auto line = "round " + std::to_string(round) + " line " + std::to_string(i);
            writer.write(line);
            expected += line + "\n";
        }
        writer.flush();
        // One byte more than expected, so that surplus output shows.
        std::string on_disk(expected.size() + 1, '\0');
        // pread leaves the file offset alone, so reading does not move where the next round is
        // written.
        const auto n = ::pread(fd, on_disk.data(), on_disk.size(), 0);
        ASSERT_GE(n, 0);
        on_disk.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(on_disk, expected) << "round " << round;
    }
}

}  // namespace
}  // namespace hub::fleet::events::process_log
