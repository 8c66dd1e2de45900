#include "http/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/stalled_workers.hpp"

namespace hub::http {
namespace {

namespace bh = boost::beast::http;

// A web root in a temporary folder.
class Files : public ::testing::Test {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/pelko-files-XXXXXX";
        root_ = mkdtemp(pattern);
        files_.root = root_;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << text;
    }
    // Puts `text` in place of the file at once, as a build's copy does.
    void replace(const std::string& name, const std::string& text) {
        write(name + ".new", text);
        std::filesystem::rename(root_ / (name + ".new"), root_ / name);
    }

    Response get(const std::string& target) {
        asio::io_context io;
        auto answer = asio::co_spawn(io, serve_file(files_, target, 11), asio::use_future);
        io.run();
        return answer.get();
    }

    std::filesystem::path root_;
    StaticFiles files_;
};

// A clock far enough ahead of the host's that every file has settled by it:
// copies are shared at once.
WallClock settled_clock() {
    return [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec += 60;
        return now;
    };
}

std::string header_of(const Response& response, bh::field field) {
    auto it = response.find(field);
    return it == response.end() ? "<absent>" : std::string(it->value());
}

std::string length_of(const Response& response) {
    auto it = response.find(bh::field::content_length);
    return it == response.end() ? "<absent>" : std::string(it->value());
}

TEST_F(Files, AnswersShareOneCopyOfTheFile) {
    files_.copies = file_copies(settled_clock());
    const std::string text(300000, 'a');
    write("app.js", text);
    auto first = get("/app.js");
    auto second = get("/app.js");
    ASSERT_EQ(first.result_int(), 200);
    ASSERT_EQ(second.result_int(), 200);
    EXPECT_EQ(first.body().bytes(), text);
    EXPECT_EQ(length_of(first), std::to_string(text.size()));
    EXPECT_EQ(std::string(first[bh::field::content_type]), "text/javascript; charset=utf-8");
    // The same bytes in memory, not two copies of them.
    EXPECT_EQ(first.body().bytes().data(), second.body().bytes().data());
    // And once no answer holds it, the next is still served from memory.
    const auto* held = first.body().bytes().data();
    first = Response();
    second = Response();
    EXPECT_EQ(get("/app.js").body().bytes().data(), held);
}

TEST_F(Files, RequestsAtOnceForAFileNotReadYetShareOneRead) {
    files_.copies = file_copies(settled_clock());
    const std::string text(2 << 20, 'b');
    write("big.bin", text);
    constexpr int requests = 16;
    asio::io_context io;
    std::vector<std::future<Response>> answers;
    for (int i = 0; i < requests; ++i) {
        answers.push_back(asio::co_spawn(io, serve_file(files_, "/big.bin", 11), asio::use_future));
    }
    io.run();
    std::vector<Response> got;
    for (auto& a : answers) {
        got.push_back(a.get());
    }
    for (const auto& response : got) {
        ASSERT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body().bytes().size(), text.size());
        EXPECT_EQ(response.body().bytes().data(), got.front().body().bytes().data());
    }
}

// Each way a file changes gives the next answer the new version whole,
// while an answer that holds the old one keeps it whole.
TEST_F(Files, AChangedFileIsReadAgainAndAnAnswerKeepsItsVersion) {
    struct Change {
        const char* name;
        void (*change)(Files&, const std::string& text);
        std::string text;
    };
    const Change changes[] = {
        {"put in its place", [](Files& f, const std::string& t) { f.replace("page.css", t); },
         std::string(70000, 'n')},
        {"rewritten shorter", [](Files& f, const std::string& t) { f.write("page.css", t); },
         std::string(1000, 's')},
        {"rewritten longer", [](Files& f, const std::string& t) { f.write("page.css", t); },
         std::string(200000, 'l')},
        // The same length, the modification time put back: only the change
        // time tells, which no one can set.
        {"rewritten alike, its time put back",
         [](Files& f, const std::string& t) {
             struct stat before {};
             ::stat((f.root_ / "page.css").c_str(), &before);
             f.write("page.css", t);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, (f.root_ / "page.css").c_str(), times, 0);
         },
         std::string(200000, 'm')},
    };
    std::string old(200000, 'o');
    write("page.css", old);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        auto held = get("/page.css");
        ASSERT_EQ(held.body().bytes(), old);
        c.change(*this, c.text);
        auto fresh = get("/page.css");
        EXPECT_EQ(fresh.body().bytes(), c.text);
        EXPECT_EQ(length_of(fresh), std::to_string(c.text.size()));
        EXPECT_EQ(held.body().bytes(), old);
        old = c.text;
    }
}

// A file changed again and again while it is asked for. Put in place at
// once (as a build copies its output), each answer is one version whole. A
// file rewritten where it stands can be caught between its truncation and
// the end of its writing, which no reader can tell from a shorter file: its
// answers are still of one version, their length the one announced.
TEST_F(Files, AFileChangedWhileAskedForGivesOneVersionAtItsLength) {
    const std::string versions[] = {std::string(400000, 'x'), std::string(150000, 'y'),
                                    std::string(650000, 'z')};
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "rewritten where it stands" : "put in place");
        write("live.js", versions[0]);
        std::atomic<bool> done = false;
        std::thread changer([&] {
            for (std::size_t i = 1; !done; ++i) {
                if (in_place) {
                    write("live.js", versions[i % 3]);
                } else {
                    replace("live.js", versions[i % 3]);
                }
            }
        });
        int served = 0;
        for (int i = 0; i < 300; ++i) {
            auto response = get("/live.js");
            if (response.result_int() != 200) {
                // A file that kept changing through every read is to be
                // asked for again, not a failed read.
                EXPECT_EQ(response.result_int(), 503);
                EXPECT_EQ(header_of(response, bh::field::retry_after), "2");
                continue;
            }
            ++served;
            const auto bytes = response.body().bytes();
            EXPECT_EQ(length_of(response), std::to_string(bytes.size()));
            if (in_place) {
                EXPECT_EQ(bytes.find_first_not_of(bytes.empty() ? 'x' : bytes.front()),
                          std::string_view::npos)
                    << "two versions in one answer";
            } else {
                const bool whole =
                    bytes == versions[0] || bytes == versions[1] || bytes == versions[2];
                EXPECT_TRUE(whole) << bytes.size() << " bytes";
            }
        }
        done = true;
        changer.join();
        EXPECT_GT(served, 0);
    }
}

TEST_F(Files, MissingDirectoriesAndPathsOutsideTheRootAreNotFound) {
    std::filesystem::create_directories(root_ / "dir");
    write("dir/inner.txt", "inner");
    const char* targets[] = {"/missing.js", "/dir", "/dir/", "/../etc/passwd", "/dir/%2e%2e/x"};
    for (const auto* target : targets) {
        SCOPED_TRACE(target);
        auto response = get(target);
        EXPECT_EQ(response.result_int(), 404);
        EXPECT_EQ(response.body().bytes(), "");
    }
    EXPECT_EQ(get("/dir/inner.txt").body().bytes(), "inner");
}

// A file just changed may be changing still, and a write in the same tick
// as a read leaves the file's status as it was: a copy read then serves its
// own answer alone. Once the file has settled, answers share one copy.
TEST_F(Files, ACopyReadWhileItsFileMayStillChangeServesOnlyItsOwnAnswer) {
    const std::string text(100000, 'c');
    write("fresh.js", text);
    auto first = get("/fresh.js");
    auto second = get("/fresh.js");
    ASSERT_EQ(first.result_int(), 200);
    ASSERT_EQ(second.result_int(), 200);
    EXPECT_EQ(first.body().bytes(), text);
    EXPECT_EQ(second.body().bytes(), text);
    EXPECT_NE(first.body().bytes().data(), second.body().bytes().data());

    // The same file, by a clock at which it has settled.
    files_.copies = file_copies(settled_clock());
    auto third = get("/fresh.js");
    auto fourth = get("/fresh.js");
    EXPECT_EQ(third.body().bytes(), text);
    EXPECT_EQ(third.body().bytes().data(), fourth.body().bytes().data());
}

// The copies that serve one answer each are bounded, in all and in size:
// past the bound, or for a larger file, a request for a file that may
// still change waits for it to settle, and then shares its copy with the
// others that waited.
TEST_F(Files, PastTheBoundOfOwnCopiesAnswersWaitForTheFileToSettleAndShare) {
    struct Case {
        const char* what;
        std::size_t size;
        int own;  // answers held that read their own copy first
    };
    const Case cases[] = {
        {"past the bound of own copies", std::size_t{1} << 20, 16},
        {"a file too large for an own copy", std::size_t{2} << 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text(c.size, 'd');
        for (int attempt = 0;; ++attempt) {
            write("large.bin", text);
            struct stat info {};
            ASSERT_EQ(::stat((root_ / "large.bin").c_str(), &info), 0);
            std::vector<Response> own;
            for (int i = 0; i < c.own; ++i) {
                own.push_back(get("/large.bin"));
            }
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec - info.st_ctim.tv_sec >= 2 && attempt < 5) {
                continue;  // the file settled meanwhile (a slow machine): again
            }
            asio::io_context io;
            auto second =
                asio::co_spawn(io, serve_file(files_, "/large.bin", 11), asio::use_future);
            auto third = asio::co_spawn(io, serve_file(files_, "/large.bin", 11), asio::use_future);
            io.run();
            const std::vector<Response> waited = {second.get(), third.get()};
            for (std::size_t i = 0; i < own.size(); ++i) {
                ASSERT_EQ(own[i].result_int(), 200);
                EXPECT_EQ(own[i].body().bytes(), text);
                if (i > 0) {
                    EXPECT_NE(own[i].body().bytes().data(), own[i - 1].body().bytes().data());
                }
            }
            for (const auto& answer : waited) {
                ASSERT_EQ(answer.result_int(), 200);
                EXPECT_EQ(answer.body().bytes(), text);
                for (const auto& held : own) {
                    EXPECT_NE(answer.body().bytes().data(), held.body().bytes().data());
                }
            }
            EXPECT_EQ(waited[0].body().bytes().data(), waited[1].body().bytes().data());
            break;
        }
    }
}

// Anything but a regular file is not found, at once: a FIFO waits for a
// writer when opened to read, a device's open is its driver's, and a
// socket cannot be opened at all. None of them is left open either.
TEST_F(Files, NothingButARegularFileIsOpened) {
    ASSERT_EQ(::mkfifo((root_ / "fifo.js").c_str(), 0644), 0);
    std::filesystem::create_directories(root_ / "_app");
    std::filesystem::create_symlink(root_ / "fifo.js", root_ / "_app/to-fifo.js");
    std::filesystem::create_symlink("/dev/zero", root_ / "zero.js");
    std::filesystem::create_symlink("/dev/tty", root_ / "tty.js");
    const bool device = ::mknod((root_ / "null.js").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root_ / "sock.js").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    write("real.js", "real");

    std::vector<std::string> targets = {"/fifo.js", "/_app/to-fifo.js", "/zero.js", "/tty.js",
                                        "/sock.js"};
    if (device) {
        targets.push_back("/null.js");
    }
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto response = get(target);
        EXPECT_EQ(response.result_int(), 404);
        EXPECT_EQ(response.body().bytes(), "");
    }
    // Opening to write without waiting fails only while no reader holds it.
    const int writer = ::open((root_ / "fifo.js").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(writer, 0);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0) {
        ::close(writer);
    }
    EXPECT_EQ(get("/real.js").body().bytes(), "real");
    ::close(listener);
}

// A sparse file claims any size: it is refused without being read.
TEST_F(Files, AFileOverTheLargestPageFileIsRefusedUnread) {
    for (const off_t size : {(off_t{64} << 20) + 1, off_t{1} << 40}) {
        SCOPED_TRACE(size);
        const int fd = ::open((root_ / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        // Whether the file has settled or not.
        files_.copies = file_copies(settled_clock());
        EXPECT_EQ(get("/sparse.bin").result_int(), 500);
        files_.copies = file_copies();
        EXPECT_EQ(get("/sparse.bin").result_int(), 500);
    }
    write("sparse.bin", std::string(1000, 's'));
    EXPECT_EQ(get("/sparse.bin").body().bytes(), std::string(1000, 's'));
}

// Reads that never end (a file on a mount that hangs) hold the files'
// workers, never the answers: each is told to come back in time, and the
// files are served again once the workers are let go.
TEST_F(Files, AStalledFileSystemIsAnsweredInTimeAndServedOnceItMoves) {
    write("page.js", "page");
    {
        test_support::StalledWorkers stalled(runtime::blocking_pool(runtime::Work::Files));
        ASSERT_TRUE(stalled.all_held());
        auto answer = get("/page.js");
        EXPECT_EQ(answer.result_int(), 503);
        EXPECT_EQ(header_of(answer, bh::field::retry_after), "2");
    }
    EXPECT_EQ(get("/page.js").body().bytes(), "page");
}

}  // namespace
}  // namespace hub::http
