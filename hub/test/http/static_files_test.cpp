#include "http/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

std::string length_of(const Response& response) {
    auto it = response.find(bh::field::content_length);
    return it == response.end() ? "<absent>" : std::string(it->value());
}

TEST_F(Files, AnswersShareOneCopyOfTheFile) {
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
                // A file that kept changing through every read is a failed read.
                EXPECT_EQ(response.result_int(), 500);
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

}  // namespace
}  // namespace hub::http
