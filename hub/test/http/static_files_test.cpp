#include "http/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/file_ticks.hpp"

namespace hub::http {
namespace {

namespace bh = boost::beast::http;

// A web root in a temporary folder, and a folder beside it that no path may
// reach.
class Files : public ::testing::Test {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/pelko-files-XXXXXX";
        root_ = mkdtemp(pattern);
        outside_ = root_.string() + "-outside";
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        std::filesystem::remove_all(outside_);
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << text;
    }
    // Puts `text` in place of the file at once, as a build's copy does.
    void replace(const std::string& name, const std::string& text) {
        write(name + ".new", text);
        std::filesystem::rename(root_ / (name + ".new"), root_ / name);
    }

    StaticFiles take(const FileLimits& limits = {}) {
        auto taken = take_files(root_, limits);
        EXPECT_TRUE(taken.has_value());
        return taken ? std::move(taken->files) : StaticFiles{};
    }

    static Response get(const StaticFiles& files, const std::string& target) {
        return serve_file(files, target, 11);
    }

    std::filesystem::path root_;
    std::filesystem::path outside_;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

std::string length_of(const Response& response) {
    auto it = response.find(bh::field::content_length);
    return it == response.end() ? "<absent>" : std::string(it->value());
}

TEST_F(Files, AnswersShareTheOneCopyTaken) {
    const std::string text(300000, 'a');
    write("app.js", text);
    const auto files = take();
    auto first = get(files, "/app.js");
    auto second = get(files, "/app.js");
    ASSERT_EQ(first.result_int(), 200);
    ASSERT_EQ(second.result_int(), 200);
    EXPECT_EQ(first.body().bytes(), text);
    EXPECT_EQ(length_of(first), std::to_string(text.size()));
    EXPECT_EQ(std::string(first[bh::field::content_type]), "text/javascript; charset=utf-8");
    // The same bytes in memory, not two copies of them.
    EXPECT_EQ(first.body().bytes().data(), second.body().bytes().data());
    EXPECT_EQ(first.body().bytes().data(), files.files.at("app.js")->bytes.data());
}

// Whatever is done to the folder after its take, its answers stay the
// version taken, whole; the next take is the new version.
TEST_F(Files, WhatChangesAfterTheTakeIsNotServedUntilTheNextTake) {
    struct Change {
        const char* name;
        void (*change)(Files&);
        const char* asked;
        unsigned status_after;  // in the next take
    };
    const Change changes[] = {
        {"put in its place", [](Files& f) { f.replace("page.css", std::string(70000, 'n')); },
         "/page.css", 200},
        {"rewritten shorter", [](Files& f) { f.write("page.css", std::string(1000, 's')); },
         "/page.css", 200},
        {"rewritten longer", [](Files& f) { f.write("page.css", std::string(400000, 'l')); },
         "/page.css", 200},
        {"removed", [](Files& f) { std::filesystem::remove(f.root_ / "page.css"); }, "/page.css",
         404},
        {"its folder removed", [](Files& f) { std::filesystem::remove_all(f.root_ / "_app"); },
         "/_app/chunk.js", 404},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        write("page.css", std::string(200000, 'o'));
        std::filesystem::create_directories(root_ / "_app");
        write("_app/chunk.js", "chunk");
        const auto before = take();
        const std::string old(get(before, c.asked).body().bytes());
        auto held = get(before, c.asked);
        c.change(*this);
        write("added.js", "added");
        auto again = get(before, c.asked);
        EXPECT_EQ(again.result_int(), 200);
        EXPECT_EQ(again.body().bytes(), old);
        EXPECT_EQ(held.body().bytes(), old);
        EXPECT_EQ(get(before, "/added.js").result_int(), 404);

        const auto after = take();
        auto fresh = get(after, c.asked);
        EXPECT_EQ(fresh.result_int(), c.status_after);
        if (c.status_after == 200) {
            std::ifstream in(root_ / std::string(c.asked).substr(1), std::ios::binary);
            const std::string now((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(fresh.body().bytes(), now);
            EXPECT_EQ(length_of(fresh), std::to_string(now.size()));
        }
        EXPECT_EQ(get(after, "/added.js").body().bytes(), "added");
        std::filesystem::remove(root_ / "added.js");
    }
}

TEST_F(Files, MissingDirectoriesHiddenNamesAndPathsOutsideTheRootAreNotFound) {
    std::filesystem::create_directories(root_ / "dir");
    std::filesystem::create_directories(root_ / ".git/objects");
    write("dir/inner.txt", "inner");
    write(".env", "PASSWORD=1");
    write("dir/.hidden", "hidden");
    write(".git/objects/pack", "pack");
    const auto files = take();
    const char* targets[] = {"/missing.js",   "/dir",  "/dir/",        "/../etc/passwd",
                             "/dir/%2e%2e/x", "/.env", "/dir/.hidden", "/.git/objects/pack"};
    for (const auto* target : targets) {
        SCOPED_TRACE(target);
        auto response = get(files, target);
        EXPECT_EQ(response.result_int(), 404);
        EXPECT_EQ(response.body().bytes(), "");
    }
    EXPECT_EQ(get(files, "/dir/inner.txt").body().bytes(), "inner");
    EXPECT_EQ(get(files, "/dir//./inner.txt").body().bytes(), "inner");
    EXPECT_EQ(files.files.size(), 1u);
}

// A hidden folder is never walked, so a checkout's history or a package
// cache beside the client counts against no limit.
TEST_F(Files, AHiddenFolderIsNotWalked) {
    std::filesystem::create_directories(root_ / ".git");
    const int fd = ::open((root_ / ".git/pack").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
    for (int i = 0; i < 20; ++i) {
        std::ofstream(root_ / (".git/object-" + std::to_string(i))) << i;
    }
    write("index.html", "page");
    const auto taken = take_files(root_, {.bytes = 100, .entries = 2});
    ASSERT_TRUE(taken);
    EXPECT_EQ(get(taken->files, "/index.html").body().bytes(), "page");
}

// A link below the root is followed, whatever its form, while what it
// leads to is below the root; one that leads out of it is not found, nor
// is a file below a linked folder outside the root. A link to a folder it
// lies in is not walked round again.
TEST_F(Files, LinksAreFollowedOnlyToWhatIsBelowTheRoot) {
    std::filesystem::create_directories(outside_ / "dir");
    std::ofstream(outside_ / "secret.txt") << "secret";
    std::ofstream(outside_ / "dir/secret.txt") << "secret";
    std::filesystem::create_directories(root_ / "sub");
    write("inside.js", "inside");
    write("sub/deep.js", "deep");
    const std::string back_in = "../" + root_.filename().string();
    const std::string out = "../" + outside_.filename().string();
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
        {"absolute-out.js", (outside_ / "secret.txt").string(), "/absolute-out.js", nullptr},
        {"through-proc.js", "/proc/self/root" + (outside_ / "secret.txt").string(),
         "/through-proc.js", nullptr},
        {"chained-out.js", "climbing.js", "/chained-out.js", nullptr},
        {"folder-out", (outside_ / "dir").string(), "/folder-out/secret.txt", nullptr},
        {"climbing-folder", out + "/dir", "/climbing-folder/secret.txt", nullptr},
        {"sub/round", "..", "/sub/round/inside.js", nullptr},
        {"self", ".", "/self/inside.js", nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::create_symlink(c.target, root_ / c.link);
    }
    // The take closes what it opened, whichever way each walk went.
    const std::size_t before = open_descriptors();
    const auto files = take();
    EXPECT_EQ(open_descriptors(), before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto response = get(files, c.asked);
        if (c.body != nullptr) {
            EXPECT_EQ(response.result_int(), 200);
            EXPECT_EQ(response.body().bytes(), c.body);
        } else {
            EXPECT_EQ(response.result_int(), 404);
            EXPECT_EQ(response.body().bytes(), "");
        }
    }
    for (const auto& [name, file] : files.files) {
        EXPECT_EQ(file->bytes.find("secret"), std::string::npos) << name;
    }
}

// One link swapped by rename, again and again, between forms that lead to a
// file below the root and forms that lead out of it, drawn at random, while
// the root is taken again and again: no take ever holds the file outside,
// whether it met the swap as it read or not.
TEST_F(Files, ALinkSwappedWhileTakenNeverBringsInAFileFromOutside) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::cout << "seed " << seed << std::endl;
    const std::string secret = "the secret outside the web root";
    std::filesystem::create_directories(outside_ / "dir");
    std::ofstream(outside_ / "secret.txt") << secret;
    std::ofstream(outside_ / "dir/inside.js") << secret;
    std::filesystem::create_symlink(outside_ / "secret.txt", outside_ / "link.js");
    std::filesystem::create_directories(root_ / "_app/sub");
    write("_app/inside.js", "inside");
    write("_app/sub/inside.js", "inside");
    std::filesystem::create_symlink(outside_ / "secret.txt", root_ / "_app/out.js");
    const std::string up = "../../" + root_.filename().string();
    const std::string out = "../" + outside_.filename().string();
    const std::vector<std::string> inside_forms = {
        "inside.js",           "./inside.js", "sub/../inside.js",
        "sub/inside.js",       "sub",         (root_ / "_app/inside.js").string(),
        up + "/_app/inside.js"};
    const std::vector<std::string> outside_forms = {
        "../" + out + "/secret.txt",
        (outside_ / "secret.txt").string(),
        "/proc/self/root" + (outside_ / "secret.txt").string(),
        "../" + out + "/link.js",
        "out.js",
        "../" + out + "/dir",
        (outside_ / "dir").string(),
        up + "/../" + outside_.filename().string() + "/secret.txt"};
    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&, seed] {
        std::mt19937 random(seed);
        const auto swapping = root_ / "_app/swap.js";
        const auto next = root_ / "_app/swap.js.next";
        for (int i = 0; !stop; ++i) {
            const auto& forms = i % 2 == 0 ? inside_forms : outside_forms;
            std::filesystem::remove(next);
            std::filesystem::create_symlink(forms[random() % forms.size()], next);
            std::filesystem::rename(next, swapping);
            ++swaps;
        }
    });
    std::map<std::string, int> tally;
    for (int i = 0; i < 3000; ++i) {
        auto taken = take_files(root_);
        ASSERT_TRUE(taken);
        ++tally[taken->torn ? "torn" : "whole"];
        for (const auto& [name, file] : taken->files.files) {
            EXPECT_EQ(file->bytes.find(secret), std::string::npos) << name;
        }
        auto swapped = get(taken->files, "/_app/swap.js");
        ++tally[std::to_string(swapped.result_int())];
    }
    stop = true;
    swapper.join();
    std::cout << swaps << " swaps; " << tally["whole"] << " takes whole, " << tally["torn"]
              << " torn; swap.js " << tally["200"] << " found, " << tally["404"] << " not"
              << std::endl;
    EXPECT_GT(tally["200"], 0);
}

// A file changed while the take reads it leaves the take torn; one not
// torn holds the file as it is. The change comes once the read has begun (a
// watch sees the file read), at its first byte, which the read has passed;
// a change that came only once the take was done tells nothing, and the
// file is taken again.
TEST_F(Files, AFileChangedAsItIsReadLeavesTheTakeTorn) {
    const FileLimits limits{.bytes = std::size_t{256} << 20};
    std::string text(std::size_t{100} << 20, 'a');
    bool told = false;
    for (int attempt = 0; attempt < 5 && !told; ++attempt) {
        text[0] = static_cast<char>('a' + attempt % 2);
        write("large.bin", text);
        ASSERT_NO_FATAL_FAILURE(test_support::past_the_tick_of(root_ / "large.bin"));
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, (root_ / "large.bin").c_str(), IN_ACCESS), 0);
        std::atomic<bool> changed = false;
        std::thread changer([&] {
            alignas(inotify_event) char events[4096];
            pollfd read_seen{watch, POLLIN, 0};
            if (::poll(&read_seen, 1, 10000) == 1 && ::read(watch, events, sizeof events) > 0) {
                const int fd = ::open((root_ / "large.bin").c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_EQ(::pwrite(fd, "z", 1, 0), 1);
                ::close(fd);
            }
            changed = true;
        });
        auto taken = take_files(root_, limits);
        const bool during = changed;
        changer.join();
        ::close(watch);
        ASSERT_TRUE(taken);
        if (during) {
            std::string now = text;
            now[0] = 'z';
            EXPECT_TRUE(taken->torn || taken->files.files.at("large.bin")->bytes == now);
            told = true;
        }
    }
    EXPECT_TRUE(told) << "the change never came while the file was read";
    text[0] = 'z';
    auto again = take_files(root_, limits);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->torn);
    EXPECT_TRUE(again->files.files.at("large.bin")->bytes == text);
}

// Anything but a regular file is left out of the take, and is never opened,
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

    const auto files = take();
    EXPECT_EQ(opened(), std::vector<std::string>{"real.js"});
    std::vector<std::string> targets = {"/fifo.js", "/_app/to-fifo.js", "/zero.js", "/tty.js",
                                        "/sock.js"};
    if (device) {
        targets.push_back("/null.js");
    }
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto response = get(files, target);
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
    EXPECT_EQ(get(files, "/real.js").body().bytes(), "real");
    EXPECT_EQ(opened(), std::vector<std::string>{});
    ::close(watch);
    ::close(listener);
}

// A take is refused past its limits before it reads what would pass them:
// a sparse file claims any size. Up to the limits, it is taken; a file
// reached by two names counts once.
TEST_F(Files, ATakePastItsLimitsIsRefusedUnread) {
    const FileLimits limits{.bytes = 1000, .entries = 4};
    write("a.js", std::string(600, 'a'));
    std::filesystem::create_symlink("a.js", root_ / "b.js");
    write("c.js", std::string(400, 'c'));
    auto whole = take_files(root_, limits);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes, 1000u);
    EXPECT_EQ(get(whole->files, "/b.js").body().bytes(), std::string(600, 'a'));

    write("d.js", "d");
    auto over = take_files(root_, limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), TakeRefusal::TooLarge);

    std::filesystem::remove(root_ / "d.js");
    std::filesystem::create_directories(root_ / "e");
    std::filesystem::create_directories(root_ / "f");
    auto many = take_files(root_, limits);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), TakeRefusal::TooManyEntries);

    for (const off_t size : {(off_t{64} << 20) + 1, off_t{1} << 40}) {
        SCOPED_TRACE(size);
        const int fd = ::open((root_ / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, (root_ / "sparse.bin").c_str(), IN_OPEN), 0);
        auto sparse = take_files(root_);
        ASSERT_FALSE(sparse);
        EXPECT_EQ(sparse.error(), TakeRefusal::TooLarge);
        alignas(inotify_event) char events[4096];
        EXPECT_LE(::read(watch, events, sizeof events), 0) << "the sparse file was opened";
        ::close(watch);
    }
}

// Paths drawn at random from the pieces an outsider climbs with (dots,
// encoded dots and slashes, backslashes, NUL bytes, hidden names, links out
// of the root): an answer is only ever a file the take holds, and never the
// file outside.
TEST_F(Files, RandomPathsAnswerOnlyFilesTheTakeHolds) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::cout << "seed " << seed << std::endl;
    std::filesystem::create_directories(outside_);
    std::ofstream(outside_ / "secret.txt") << "the secret outside";
    std::filesystem::create_directories(root_ / "_app/immutable");
    write("index.html", "page");
    write("_app/immutable/x.js", "x()");
    write(".env", "hidden");
    std::filesystem::create_symlink(outside_ / "secret.txt", root_ / "_app/out.js");
    std::filesystem::create_symlink("../../" + outside_.filename().string(), root_ / "_app/up");
    const auto files = take();
    const std::vector<std::string> pieces = {
        "/",      "//",     ".",         "..",         "%2e",
        "%2E%2e", "%2f",    "%2F",       "\\",         "%5c",
        "%00",    "_app",   "immutable", "x.js",       "index.html",
        ".env",   "out.js", "up",        "secret.txt", "%",
        "%zz",    "?q=1",   "#f",        ";",          outside_.filename().string()};
    std::mt19937 random(seed);
    std::map<int, int> statuses;
    for (int i = 0; i < 20000; ++i) {
        std::string path = "/";
        const int count = std::uniform_int_distribution<int>(1, 8)(random);
        for (int k = 0; k < count; ++k) {
            path += pieces[random() % pieces.size()];
            if (random() % 2 == 0) {
                path += "/";
            }
        }
        auto response = get(files, path);
        ++statuses[response.result_int()];
        const auto body = response.body().bytes();
        EXPECT_EQ(body.find("secret"), std::string_view::npos) << path;
        EXPECT_EQ(body.find("hidden"), std::string_view::npos) << path;
        if (response.result_int() == 200) {
            EXPECT_TRUE(body == "page" || body == "x()") << path;
        } else {
            EXPECT_EQ(response.result_int(), 404) << path;
        }
    }
    std::cout << statuses[200] << " found, " << statuses[404] << " not" << std::endl;
}

TEST_F(Files, AMissingRootIsAnEmptyTake) {
    auto taken = take_files(root_ / "missing");
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->files.files.empty());
    EXPECT_EQ(get(taken->files, "/index.html").result_int(), 404);
}

}  // namespace
}  // namespace hub::http
