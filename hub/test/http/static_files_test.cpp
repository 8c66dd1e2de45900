#include "http/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/stalled_workers.hpp"

namespace hub::http {
namespace {

namespace bh = boost::beast::http;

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

// A web root in a temporary folder, whose files have settled by its
// copies' clock unless a test sets another.
class Files : public ::testing::Test {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/pelko-files-XXXXXX";
        root_ = mkdtemp(pattern);
        files_.root = root_;
        files_.copies = file_copies(settled_clock());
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

    // `count` requests for `target` at once.
    std::vector<Response> get_at_once(const std::string& target, int count) {
        asio::io_context io;
        std::vector<std::future<Response>> answers;
        for (int i = 0; i < count; ++i) {
            answers.push_back(asio::co_spawn(io, serve_file(files_, target, 11), asio::use_future));
        }
        io.run();
        std::vector<Response> got;
        for (auto& a : answers) {
            got.push_back(a.get());
        }
        return got;
    }

    std::filesystem::path root_;
    StaticFiles files_;
};

timespec real_time() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

timespec plus(timespec at, std::chrono::nanoseconds by) {
    const auto ns = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec) + by;
    const auto whole = std::chrono::floor<std::chrono::seconds>(ns);
    return {static_cast<time_t>(whole.count()), static_cast<long>((ns - whole).count())};
}

timespec changed_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ctim;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A clock the test sets: frozen at a time it gives, or running from it.
class SetClock {
  public:
    WallClock clock() {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            if (!state->running) {
                return state->at;
            }
            const auto real = real_time();
            return plus(state->at,
                        std::chrono::seconds(real.tv_sec - state->set_at.tv_sec) +
                            std::chrono::nanoseconds(real.tv_nsec - state->set_at.tv_nsec));
        };
    }
    // From now on the clock shows `at` (and runs on from it when `running`).
    void set(timespec at, bool running = false) {
        std::lock_guard lock(state_->mutex);
        state_->at = at;
        state_->set_at = real_time();
        state_->running = running;
    }

  private:
    struct State {
        std::mutex mutex;
        timespec at = real_time();
        timespec set_at = real_time();
        bool running = true;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Just short of the settle time after a change, by which a file has not
// settled yet.
constexpr std::chrono::milliseconds nearly_settled{1980};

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
    const auto got = get_at_once("/big.bin", 16);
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

// A file changed again and again while it is asked for, put in place at
// once (as a build copies its output) or rewritten where it stands,
// truncated first or not: every answer is one version whole, or tells the
// client to come back. Once the changes stop, the last version is served.
// The clock runs a little short of the settle time ahead of the host's, so
// a file settles a moment after its last change.
TEST_F(Files, AFileChangedWhileAskedForIsAnsweredOneWholeVersionOrToldToComeBack) {
    SetClock wall;
    wall.set(plus(real_time(), nearly_settled - std::chrono::milliseconds(80)), true);
    files_.copies = file_copies(wall.clock());
    enum class How { Replaced, Truncated, Overwritten };
    struct Case {
        const char* what;
        How how;
        std::vector<std::string> versions;
    };
    const Case cases[] = {
        {"put in place",
         How::Replaced,
         {std::string(400000, 'x'), std::string(150000, 'y'), std::string(650000, 'z')}},
        {"rewritten where it stands, truncated first",
         How::Truncated,
         {std::string(400000, 'x'), std::string(150000, 'y'), std::string(650000, 'z')}},
        {"rewritten where it stands over itself",
         How::Overwritten,
         {std::string(256 << 10, 'A'), std::string(256 << 10, 'B')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("live.js", c.versions[0]);
        std::atomic<bool> done = false;
        std::atomic<std::size_t> last = 0;
        std::thread changer([&] {
            for (std::size_t i = 1; !done; ++i) {
                const auto& text = c.versions[i % c.versions.size()];
                if (c.how == How::Replaced) {
                    replace("live.js", text);
                } else if (c.how == How::Truncated) {
                    write("live.js", text);
                } else {
                    std::fstream(root_ / "live.js", std::ios::binary | std::ios::in | std::ios::out)
                        << text;
                }
                last = i % c.versions.size();
            }
        });
        auto check = [&](const Response& response) {
            if (response.result_int() != 200) {
                EXPECT_EQ(response.result_int(), 503);
                EXPECT_EQ(header_of(response, bh::field::retry_after), "2");
                return false;
            }
            const auto bytes = response.body().bytes();
            EXPECT_EQ(length_of(response), std::to_string(bytes.size()));
            const bool whole =
                std::find(c.versions.begin(), c.versions.end(), bytes) != c.versions.end();
            EXPECT_TRUE(whole) << bytes.size() << " bytes, "
                               << (bytes.empty() ? std::string("empty")
                                                 : "starting " + std::string(bytes.substr(0, 1)) +
                                                       " and ending " +
                                                       std::string(bytes.substr(bytes.size() - 1)));
            return true;
        };
        for (int round = 0; round < 8; ++round) {
            for (const auto& response : get_at_once("/live.js", 16)) {
                check(response);
            }
        }
        done = true;
        changer.join();
        for (const auto& response : get_at_once("/live.js", 16)) {
            ASSERT_TRUE(check(response));
            EXPECT_EQ(response.body().bytes(), c.versions[last]);
        }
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

// A link below the root is followed, whatever its form, while what it
// leads to is below the root; one that leads out of it is not found, nor
// is a file below a linked folder outside the root.
TEST_F(Files, LinksAreFollowedOnlyToWhatIsBelowTheRoot) {
    const std::filesystem::path outside = root_.string() + "-outside";
    std::filesystem::create_directories(outside / "dir");
    std::ofstream(outside / "secret.txt") << "secret";
    std::ofstream(outside / "dir/secret.txt") << "secret";
    std::filesystem::create_directories(root_ / "sub");
    write("inside.js", "inside");
    write("sub/deep.js", "deep");
    const std::string back_in = "../" + root_.filename().string();
    const std::string out = "../" + outside.filename().string();
    struct Case {
        const char* link;
        std::string target;
        const char* asked;
        const char* body;  // nullptr: not found
    };
    const Case cases[] = {
        {"next.js", "inside.js", "/next.js", "inside"},
        {"sub/up.js", "../inside.js", "/sub/up.js", "inside"},
        {"absolute.js", (root_ / "inside.js").string(), "/absolute.js", "inside"},
        {"out-and-back.js", back_in + "/inside.js", "/out-and-back.js", "inside"},
        {"chained.js", "next.js", "/chained.js", "inside"},
        {"folder", "sub", "/folder/deep.js", "deep"},
        {"absolute-folder", (root_ / "sub").string(), "/absolute-folder/deep.js", "deep"},
        {"climbing.js", out + "/secret.txt", "/climbing.js", nullptr},
        {"absolute-out.js", (outside / "secret.txt").string(), "/absolute-out.js", nullptr},
        {"through-proc.js", "/proc/self/root" + (outside / "secret.txt").string(),
         "/through-proc.js", nullptr},
        {"chained-out.js", "climbing.js", "/chained-out.js", nullptr},
        {"folder-out", (outside / "dir").string(), "/folder-out/secret.txt", nullptr},
        {"climbing-folder", out + "/dir", "/climbing-folder/secret.txt", nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::create_symlink(c.target, root_ / c.link);
    }
    // Each walk closes what it opened, whichever way it went (past what
    // the first request makes once: the file workers).
    (void)get("/inside.js");
    const std::size_t before = open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto response = get(c.asked);
        if (c.body != nullptr) {
            EXPECT_EQ(response.result_int(), 200);
            EXPECT_EQ(response.body().bytes(), c.body);
        } else {
            EXPECT_EQ(response.result_int(), 404);
            EXPECT_EQ(response.body().bytes(), "");
        }
    }
    EXPECT_EQ(open_descriptors(), before);
    std::filesystem::remove_all(outside);
}

// A file just changed may be changing still (a build being copied in),
// and a write in the same tick as a read leaves the file's status as it
// was: nothing tells a copy read then whole. Until the file has settled its
// requests wait, and are told to come back when it has not settled by then;
// once it has, they share one copy.
TEST_F(Files, AFileChangedWithinTheSettleTimeIsServedOnlyOnceItHasSettled) {
    const std::string text(100000, 'c');
    write("fresh.js", text);
    const auto changed = changed_of(root_ / "fresh.js");
    SetClock wall;
    wall.set(plus(changed, nearly_settled));
    files_.copies = file_copies(wall.clock());
    auto early = get("/fresh.js");
    EXPECT_EQ(early.result_int(), 503);
    EXPECT_EQ(header_of(early, bh::field::retry_after), "2");
    EXPECT_EQ(early.body().bytes(), "");

    wall.set(plus(changed, std::chrono::milliseconds(2500)));
    auto first = get("/fresh.js");
    auto second = get("/fresh.js");
    ASSERT_EQ(first.result_int(), 200);
    EXPECT_EQ(first.body().bytes(), text);
    EXPECT_EQ(first.body().bytes().data(), second.body().bytes().data());
}

// Requests for a file that has not settled, at once and of any size, wait
// for it to settle and then share one copy.
TEST_F(Files, RequestsForAFileNotSettledWaitForItAndShareOneCopy) {
    for (const std::size_t size : {std::size_t{1} << 10, std::size_t{2} << 20}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'd');
        write("large.bin", text);
        SetClock wall;
        wall.set(plus(changed_of(root_ / "large.bin"), nearly_settled), true);
        files_.copies = file_copies(wall.clock());
        const auto got = get_at_once("/large.bin", 16);
        for (const auto& answer : got) {
            ASSERT_EQ(answer.result_int(), 200);
            EXPECT_EQ(answer.body().bytes(), text);
            EXPECT_EQ(answer.body().bytes().data(), got.front().body().bytes().data());
        }
    }
}

// A settled file changed while one request reads it for all: the version
// read again has not settled, so it is neither served nor kept for the
// next requests. The copies read the clock as the request asks for the copy
// and again as the read begins: the file changes then.
TEST_F(Files, AFileChangedDuringTheSharedReadOfItsSettledVersionIsNotServedUntilItSettles) {
    const std::string before(300000, 'a');
    const std::string after(300000, 'b');
    write("shared.js", before);
    const auto first_change = changed_of(root_ / "shared.js");
    SetClock wall;
    wall.set(plus(first_change, std::chrono::seconds(60)));
    auto calls = std::make_shared<std::atomic<int>>(0);
    timespec second_change{};
    files_.copies = file_copies([&, inner = wall.clock(), calls] {
        if (++*calls == 2) {
            // Rewritten where it stands, until its status tells.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            do {
                write("shared.js", after);
                second_change = changed_of(root_ / "shared.js");
            } while (second_change.tv_sec == first_change.tv_sec &&
                     second_change.tv_nsec == first_change.tv_nsec &&
                     std::chrono::steady_clock::now() < until);
            wall.set(plus(second_change, nearly_settled));
        }
        return inner();
    });
    auto during = get("/shared.js");
    EXPECT_EQ(during.result_int(), 503);
    EXPECT_EQ(header_of(during, bh::field::retry_after), "2");
    EXPECT_GT(calls->load(), 2);

    wall.set(plus(second_change, std::chrono::seconds(3)));
    auto settled = get("/shared.js");
    ASSERT_EQ(settled.result_int(), 200);
    EXPECT_EQ(settled.body().bytes(), after);
}

// Anything but a regular file is not found, at once, and is never opened,
// not even for a moment: a FIFO waits for a writer when opened to read, a
// device's open is its driver's, and a socket cannot be opened at all. A
// watch on each sees every open of it; a watch on the regular file beside
// them shows that it would.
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
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    std::map<int, std::string> watched;
    // Not the host's own devices that the links lead to: others open them.
    for (const auto* name : {"fifo.js", "null.js", "real.js"}) {
        const int wd = ::inotify_add_watch(watch, (root_ / name).c_str(), IN_OPEN);
        if (wd >= 0) {
            watched[wd] = name;
        }
    }
    // The names of what was opened since the last call.
    auto opened = [&] {
        std::vector<std::string> names;
        alignas(inotify_event) char events[4096];
        for (;;) {
            const auto n = ::read(watch, events, sizeof events);
            if (n <= 0) {
                return names;
            }
            for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                names.push_back(watched[event->wd]);
                at += sizeof(inotify_event) + event->len;
            }
        }
    };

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
    EXPECT_EQ(opened(), std::vector<std::string>{});
    // Opening to write without waiting fails only while no reader holds it.
    const int writer = ::open((root_ / "fifo.js").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(writer, 0);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0) {
        ::close(writer);
    }
    EXPECT_EQ(get("/real.js").body().bytes(), "real");
    EXPECT_EQ(opened(), std::vector<std::string>{"real.js"});
    ::close(watch);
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
    files_.copies = file_copies(settled_clock());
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
