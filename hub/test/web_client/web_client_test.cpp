/*
 * Checks how a web root on disk becomes the hub's answers: a start copies the folder into memory,
 * and a service then answers from that copy. The fixture builds a small root for each test, and
 * the tests either call a service made from it or run the taking step directly with limits and
 * times of their own. Threads that write during a take check that it waits or reads again instead
 * of keeping a half-written state. The last tests call the path, policy and script-hash functions
 * without a root.
 */
#include "web_client/web_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "fleet/events/process_log.hpp"
#include "http/call.hpp"
#include "support/file_ticks.hpp"
#include "support/stalled_workers.hpp"
#include "web_client/headers.hpp"
#include "web_client/path.hpp"
#include "web_client/scripts.hpp"

namespace hub::web_client {
namespace {

namespace bh = boost::beast::http;
using http::testing::Call;
using http::testing::call;
using http::testing::header;

// Policy sources as CSP writes them, single quotes included. This one is for the script text
// first(), the next for the second inline script of index_, and the third for a script without
// text.
constexpr const char* first_hash = "'sha256-fDYmfWjvur9AxjhDbjHe6RvExc05MbXhhrbgz2vvy/A='";
constexpr const char* crlf_hash = "'sha256-fhj3NzEbLcOy8mndeDlrA1HxT7Zu+oefdoyyMYGIPHg='";
constexpr const char* empty_hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
// Expected only for files found under _app/immutable, where a year (31536000 seconds) of caching
// is right because a name is not reused for other content; a missing file there answers no-cache.
constexpr const char* long_cache = "public, max-age=31536000, immutable";

// A web root in a temporary folder, with a secret file beside it that no
// path may reach.
class WebRoot : public ::testing::Test {
  protected:
    // The root is a subfolder of the temporary folder, which leaves room for secret.txt beside it,
    // outside what may be served.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/pelko-web-XXXXXX";
        base_ = mkdtemp(pattern);
        root_ = base_ / "root";
        std::filesystem::create_directories(root_ / "_app/immutable");
        // This folder exists so that climbing out through it would work on disk:
        // a/../../secret.txt below the root is the secret file.
        std::filesystem::create_directories(root_ / "a");
        write(base_ / "secret.txt", "outside");
        write(root_ / "index.html", index_);
        write(root_ / "_app/immutable/x.js", "x()");
        write(root_ / "_app/y.css", "body{}");
        write(root_ / ".env", "PASSWORD=1");
        write(root_ / "favicon.ico", "icon");
        // A link inside the root whose target lies outside it; its path looks like any other
        // asset's, so only the file itself can give it away.
        std::filesystem::create_symlink(base_ / "secret.txt", root_ / "_app/leak.js");
    }
    // Deletes the links themselves and not what they point to.
    void TearDown() override { std::filesystem::remove_all(base_); }

    // Binary mode keeps the CR LF in the page as written, and the stream closes at the end of the
    // statement, so the next step sees the whole file.
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Takes a new copy of the root on every call, so it stands for a start of the hub; services
    // made earlier keep their own copy.
    http::Service serve(std::string origin = "https://hub.example:8443") {
        return web_client(root_, {std::move(origin)}).service();
    }

    std::filesystem::path base_;
    std::filesystem::path root_;
    // Two inline scripts (one in capitals, one with CR LF line ends) and one
    // external script that must not be hashed.
    std::string index_ =
        "<!doctype html><html><head><script>first()</script>"
        "<script src=\"/_app/immutable/x.js\"></script>"
        "<SCRIPT type='module'>a\r\nb</SCRIPT><scripts>no</scripts></head></html>";
};

// Only the two inline scripts give a hash: the one with a src attribute does not, nor does the
// scripts element, whose name merely begins like script. The https origin turns up as wss in
// connect-src, with its port kept.
TEST_F(WebRoot, PolicyCarriesTheInlineScriptHashesInOrder) {
    auto response = call(serve(), Call{bh::verb::get, "/"});
    EXPECT_EQ(header(response, "content-security-policy"),
              std::string("default-src 'self'; script-src 'self' ") + first_hash + " " + crlf_hash +
                  "; connect-src 'self' wss://hub.example:8443; img-src 'self' data: blob:; "
                  "style-src 'self' 'unsafe-inline'; font-src 'self'; object-src 'none'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST_F(WebRoot, AnswersFilesPagesAndRefusals) {
    struct Case {
        bh::verb method;
        const char* target;
        unsigned status;
        std::string body;
        const char* cache;
    };
    // Repeated slashes count as one. An unknown path outside _app gets the page, since the client
    // does its own routing, but a missing file under _app is a 404, as a page would be no use to a
    // script or style request. Hidden names, dot segments in plain or encoded form, a zero byte
    // and backslash forms are refused with the same 404, which tells nothing about what exists.
    const Case cases[] = {
        {bh::verb::get, "/", 200, index_, "no-cache"},
        {bh::verb::get, "/index.html", 200, index_, "no-cache"},
        {bh::verb::get, "//index.html", 200, index_, "no-cache"},
        {bh::verb::get, "/devices/42", 200, index_, "no-cache"},
        {bh::verb::get, "/favicon.ico", 200, "icon", "no-cache"},
        {bh::verb::get, "/_app/immutable/x.js", 200, "x()", long_cache},
        {bh::verb::get, "/_app//immutable/x.js", 200, "x()", long_cache},
        {bh::verb::get, "/_app/immutable/missing.js", 404, "", "no-cache"},
        {bh::verb::get, "/_app/y.css", 200, "body{}", "no-cache"},
        {bh::verb::get, "/_app/missing.css", 404, "", "no-cache"},
        {bh::verb::get, "/_app/leak.js", 404, "", "no-cache"},
        {bh::verb::get, "/.env", 404, "", "no-cache"},
        {bh::verb::get, "/a/../b", 404, "", "no-cache"},
        {bh::verb::get, "/a/%2e%2e/b", 404, "", "no-cache"},
        {bh::verb::get, "/a/%2E%2E/%2e%2e/secret.txt", 404, "", "no-cache"},
        {bh::verb::get, "/a%00b", 404, "", "no-cache"},
        {bh::verb::get, "/a\\.git\\config", 404, "", "no-cache"},
        {bh::verb::post, "/", 405, "", "no-cache"},
        {bh::verb::delete_, "/favicon.ico", 405, "", "no-cache"},
    };
    auto service = serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = call(service, Call{c.method, c.target});
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body().bytes(), c.body);
        EXPECT_EQ(header(response, bh::field::cache_control), c.cache);
        // The helper returns <absent> for a header that is not there, so this also checks that
        // only the 405 answers carry Allow.
        EXPECT_EQ(header(response, bh::field::allow), c.status == 405 ? "GET, HEAD" : "<absent>");
        // These headers are expected on refusals and errors as well as on files and pages.
        EXPECT_EQ(header(response, "x-content-type-options"), "nosniff");
        EXPECT_EQ(header(response, "referrer-policy"), "no-referrer");
        EXPECT_EQ(header(response, bh::field::strict_transport_security), "max-age=31536000");
        EXPECT_EQ(header(response, "cross-origin-opener-policy"), "same-origin");
        EXPECT_NE(header(response, "content-security-policy"), "<absent>");
    }
}

// The path is no file, so this is the fallback page: the length is that of index.html although no
// byte of it is sent.
TEST_F(WebRoot, HeadGivesThePageLengthWithoutBody) {
    auto response = call(serve(), Call{bh::verb::head, "/devices/42"});
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body().bytes(), "");
    EXPECT_EQ(header(response, bh::field::content_length), std::to_string(index_.size()));
}

TEST_F(WebRoot, HeadGivesAFilesLengthWithoutBody) {
    const std::string large(100000, 'j');
    write(root_ / "_app/immutable/large.js", large);
    auto service = serve();
    for (const char* target : {"/_app/immutable/large.js", "/_app/y.css", "/favicon.ico"}) {
        SCOPED_TRACE(target);
        // The headers are compared with those of a GET for the same target, so the two methods
        // cannot drift apart unnoticed.
        auto get = call(service, Call{bh::verb::get, target});
        auto head = call(service, Call{bh::verb::head, target});
        EXPECT_EQ(head.result_int(), 200);
        EXPECT_EQ(head.body().bytes(), "");
        // Beyond having no bytes, the answer must not hold a shared body either.
        EXPECT_FALSE(head.body().shared());
        EXPECT_EQ(header(head, bh::field::content_length),
                  std::to_string(get.body().bytes().size()));
        EXPECT_EQ(header(head, bh::field::content_type), header(get, bh::field::content_type));
        EXPECT_EQ(header(head, bh::field::cache_control), header(get, bh::field::cache_control));
    }
}

// Every answer comes from the copy taken at start: with the files' workers
// all held, as a hung mount holds them, files are served still; what is no
// file is the page, and nothing answers 503.
TEST_F(WebRoot, AnswersComeFromTheCopyTakenAtStart) {
    ::mkfifo((root_ / "fifo.js").c_str(), 0644);
    ::mkfifo((root_ / "_app/fifo.js").c_str(), 0644);
    // The copy has to be taken before the workers are held, because taking it needs them. The
    // FIFOs are already there, and opening one to read would block for want of a writer.
    auto service = serve();
    test_support::StalledWorkers stalled(runtime::blocking_pool(runtime::Work::Files));
    ASSERT_TRUE(stalled.all_held());
    EXPECT_EQ(call(service, Call{bh::verb::get, "/favicon.ico"}).body().bytes(), "icon");
    EXPECT_EQ(call(service, Call{bh::verb::get, "/_app/immutable/x.js"}).body().bytes(), "x()");
    // A FIFO is treated as if it were absent: outside _app that means the page, under _app a 404.
    auto fifo = call(service, Call{bh::verb::get, "/fifo.js"});
    EXPECT_EQ(fifo.result_int(), 200);
    EXPECT_EQ(fifo.body().bytes(), index_);
    EXPECT_EQ(call(service, Call{bh::verb::get, "/_app/fifo.js"}).result_int(), 404);
}

// A new build put in after start, the old one's files deleted (as a copy
// through temporary files and renames leaves it), changes nothing served:
// the page, its policy and its files stay the version taken, and the new
// build's files are not there. The next start serves the new build alone.
TEST_F(WebRoot, ServesOneVersionWhateverIsWrittenAfterStart) {
    // This service is the running hub; everything below changes the folder behind its back.
    auto service = serve();
    const auto policy = header(call(service, Call{bh::verb::get, "/"}), "content-security-policy");
    const std::string new_index =
        "<!doctype html><script>second()</script>"
        "<script src=\"/_app/immutable/z.js\"></script>";
    std::filesystem::remove(root_ / "_app/immutable/x.js");
    write(root_ / "_app/immutable/z.js.tmp", "z()");
    std::filesystem::rename(root_ / "_app/immutable/z.js.tmp", root_ / "_app/immutable/z.js");
    write(root_ / "index.html.tmp", new_index);
    std::filesystem::rename(root_ / "index.html.tmp", root_ / "index.html");
    // Written in place, unlike the page, so an answer that still read the original file would show
    // the change too.
    write(root_ / "favicon.ico", "new icon");

    auto page = call(service, Call{bh::verb::get, "/devices/42"});
    EXPECT_EQ(page.body().bytes(), index_);
    EXPECT_EQ(header(page, "content-security-policy"), policy);
    auto old_chunk = call(service, Call{bh::verb::get, "/_app/immutable/x.js"});
    EXPECT_EQ(old_chunk.body().bytes(), "x()");
    EXPECT_EQ(header(old_chunk, bh::field::cache_control), long_cache);
    auto new_chunk = call(service, Call{bh::verb::get, "/_app/immutable/z.js"});
    EXPECT_EQ(new_chunk.result_int(), 404);
    // The 404 must not be cached for long: the next start does serve this name, and a browser that
    // kept the answer would go on missing the file.
    EXPECT_EQ(header(new_chunk, bh::field::cache_control), "no-cache");
    EXPECT_EQ(call(service, Call{bh::verb::get, "/favicon.ico"}).body().bytes(), "icon");

    auto next = serve();
    EXPECT_EQ(call(next, Call{bh::verb::get, "/"}).body().bytes(), new_index);
    // The new page has a different inline script, so its policy must carry a different hash.
    EXPECT_NE(header(call(next, Call{bh::verb::get, "/"}), "content-security-policy"), policy);
    EXPECT_EQ(call(next, Call{bh::verb::get, "/_app/immutable/z.js"}).body().bytes(), "z()");
    EXPECT_EQ(call(next, Call{bh::verb::get, "/_app/immutable/x.js"}).result_int(), 404);
}

// Guards log_text, which the log's sink appends to while a test may be reading it.
std::mutex log_mutex;
// Callers hold log_mutex for as long as they use the returned reference.
std::string& log_text() {
    static std::string text;
    return text;
}

// The log is set up once per process, on the first call; the sink stays in place, and later calls
// only empty the text. A test calls this first so that it sees its own lines alone.
void capture_log() {
    static const bool logging = fleet::events::process_log::init("info", [](std::string_view line) {
                                    std::lock_guard lock(log_mutex);
                                    log_text() += line;
                                    log_text() += '\n';
                                }).has_value();
    ASSERT_TRUE(logging);
    std::lock_guard lock(log_mutex);
    log_text().clear();
}

// Returns a copy made under the lock, so the caller can search it while logging goes on.
std::string logged() {
    std::lock_guard lock(log_mutex);
    return log_text();
}

using Taken = std::expected<std::shared_ptr<const Site>, Refusal>;

// Takes the web root as a start does, with `taking`.
Taken take_root(const std::filesystem::path& root, const Taking& taking) {
    // The coroutine runs on this thread: run returns once it has finished, so get does not wait
    // and rethrows whatever the take threw.
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, take(root, fleet::access::origin::PublicOrigin{"https://hub.example:8443"}, taking),
        boost::asio::use_future);
    io.run();
    return done.get();
}

// A start while the root is being written, a file at a time and in pieces
// with pauses between, waits until it has stood still and serves the last
// version whole, saying so in the log; a root that keeps changing is
// refused once the start has waited its time.
TEST_F(WebRoot, AStartWaitsForTheRootToStandStill) {
    capture_log();
    // The writer makes 3 rounds of 6 pieces (300000 / 50000) with 300 ms after each, about 5.4 s
    // in all. No pause reaches the 400 ms that count as still, and the whole stays well within 20
    // s.
    const Taking taking{.still = std::chrono::milliseconds(400),
                        .within = std::chrono::seconds(20)};
    const std::string whole(300000, 'w');
    std::atomic<bool> begun = false;
    std::thread writer([&] {
        for (int round = 0; round < 3; ++round) {
            // Truncating at the start of a round makes the file short again, so a take that ended
            // early would serve fewer bytes than whole has.
            std::ofstream out(root_ / "_app/immutable/x.js", std::ios::binary | std::ios::trunc);
            for (std::size_t at = 0; at < whole.size(); at += 50000) {
                out.write(whole.data() + at, 50000);
                out.flush();
                begun = true;
                // A copy's own pace, pausing a little short of the still time.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
    });
    // The take must begin when writing has started; otherwise it could find the root still and
    // finish before the first piece.
    while (!begun) {
        std::this_thread::yield();
    }
    auto taken = take_root(root_, taking);
    // Joined before any assertion can leave the test, because destroying a thread that is still
    // joinable ends the process.
    writer.join();
    ASSERT_TRUE(taken);
    auto service = web_client(*taken).service();
    auto chunk = call(service, Call{bh::verb::get, "/_app/immutable/x.js"});
    EXPECT_EQ(chunk.body().bytes(), whole);
    EXPECT_EQ(header(chunk, bh::field::cache_control), long_cache);
    const auto log = logged();
    EXPECT_NE(log.find("the web root is being written: the hub waits until it stands still"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the web root stands still: the hub serves it"), std::string::npos) << log;

    // The second part: a change every 50 ms leaves no 400 ms of quiet, so the take can only end by
    // its limit of 2 s.
    std::atomic<bool> stop = false;
    begun = false;
    std::thread changer([&] {
        for (int i = 0; !stop; ++i) {
            write(root_ / "favicon.ico", std::to_string(i));
            begun = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    while (!begun) {
        std::this_thread::yield();
    }
    auto refused = take_root(
        root_, {.still = std::chrono::milliseconds(400), .within = std::chrono::seconds(2)});
    // The thread loops until told to stop, so this comes before the join and both before the
    // assertions.
    stop = true;
    changer.join();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Refusal::Kind::NotStill);
}

// A root that has stood still is taken at once, in one read, saying
// nothing of waiting.
TEST_F(WebRoot, AStillRootIsTakenInOneRead) {
    capture_log();
    // With a still time of zero there is nothing to wait for, so the line about waiting must not
    // be logged.
    auto taken = take_root(root_, {.still = std::chrono::milliseconds(0)});
    ASSERT_TRUE(taken);
    EXPECT_EQ(logged().find("waits until it stands still"), std::string::npos) << logged();
    EXPECT_EQ((*taken)->index, index_);
}

// A file changed while the start reads it (once the read has begun, a
// watch tells) is read again: what is served is the file as it is, never the
// read the change cut through, however still the root stood before.
TEST_F(WebRoot, AFileChangedAsTheStartReadsItIsReadAgain) {
    // At 100 MiB the read lasts long enough for the other thread to change the file in the middle
    // of it.
    std::string text(std::size_t{100} << 20, 'a');
    write(root_ / "_app/immutable/large.js", text);
    // File times advance in ticks. A change within the same tick as this write would leave the
    // time as it was, so the test first lets the tick pass.
    ASSERT_NO_FATAL_FAILURE(test_support::past_the_tick_of(root_ / "_app/immutable/large.js"));
    // The watch is set before the take starts, and the kernel queues its events, so the first read
    // of the file cannot slip by unseen.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, (root_ / "_app/immutable/large.js").c_str(), IN_ACCESS),
              0);
    std::thread changer([&] {
        alignas(inotify_event) char events[4096];
        pollfd read_seen{watch, POLLIN, 0};
        // The wait is limited to 10 s, so the thread ends, and the join returns, even if the file
        // is never read.
        if (::poll(&read_seen, 1, 10000) == 1 && ::read(watch, events, sizeof events) > 0) {
            const int fd =
                ::open((root_ / "_app/immutable/large.js").c_str(), O_WRONLY | O_CLOEXEC);
            // Overwrites the first byte, which the take has normally read by now. The size stays
            // the same, so comparing lengths would not reveal the change.
            EXPECT_EQ(::pwrite(fd, "z", 1, 0), 1);
            ::close(fd);
        }
    });
    // The byte limit is raised to 256 MiB because the large file alone is past the 64 MiB that the
    // hub serves.
    auto taken = take_root(root_, {.limits = {.bytes = std::size_t{256} << 20},
                                   .still = std::chrono::milliseconds(0)});
    changer.join();
    ::close(watch);
    ASSERT_TRUE(taken);
    text[0] = 'z';
    auto service = web_client(*taken).service();
    const auto got = call(service, Call{bh::verb::get, "/_app/immutable/large.js"});
    EXPECT_EQ(got.result_int(), 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and first character rather
    // than two texts of 100 MiB.
    EXPECT_TRUE(got.body().bytes() == text)
        << got.body().bytes().size() << " bytes, starting " << got.body().bytes().substr(0, 1);
}

// A name a folder gains after it was listed, while the start still reads
// the files listed before it, makes the root read again: the take never
// stands short of a file put in beside the others.
TEST_F(WebRoot, AFileAddedAfterItsFolderWasListedIsReadAgain) {
    // The large file keeps the take busy after its folder has been listed, which gives the other
    // thread time to add a name.
    write(root_ / "_app/immutable/large.js", std::string(std::size_t{100} << 20, 'a'));
    ASSERT_NO_FATAL_FAILURE(test_support::past_the_tick_of(root_ / "_app/immutable/large.js"));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, (root_ / "_app/immutable/large.js").c_str(), IN_ACCESS),
              0);
    std::thread adder([&] {
        alignas(inotify_event) char events[4096];
        pollfd read_seen{watch, POLLIN, 0};
        if (::poll(&read_seen, 1, 10000) == 1 && ::read(watch, events, sizeof events) > 0) {
            // No file already listed changes here; only the folder does, so checking the files
            // read would not be enough to notice it.
            write(root_ / "_app/immutable/new.js", "export const added = 1;\n");
        }
    });
    auto taken = take_root(root_, {.limits = {.bytes = std::size_t{256} << 20},
                                   .still = std::chrono::milliseconds(0)});
    adder.join();
    ::close(watch);
    ASSERT_TRUE(taken);
    auto service = web_client(*taken).service();
    const auto got = call(service, Call{bh::verb::get, "/_app/immutable/new.js"});
    EXPECT_EQ(got.result_int(), 200);
    EXPECT_EQ(got.body().bytes(), "export const added = 1;\n");
}

// A root past the limits, or whose reads do not end in time, is refused,
// each with a sentence naming its bound.
TEST_F(WebRoot, ARootPastItsBoundsIsRefused) {
    // The new file alone holds 200 bytes against a limit of 100, while the limit on entries is set
    // high enough not to be what refuses the root.
    const Taking small{.limits = {.bytes = 100, .entries = 100},
                       .still = std::chrono::milliseconds(0)};
    write(root_ / "_app/immutable/big.js", std::string(200, 'b'));
    auto large = take_root(root_, small);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind, Refusal::Kind::TooLarge);
    // The sentence names the hub's own bound and not the limit passed in, so it reads 64 MiB
    // although this take allowed 100 bytes.
    EXPECT_EQ(display(large.error()),
              "it holds more than 64 MiB of files, the most the hub serves");

    // Here the bytes have ample room and the entries do not: the fixture's root holds more than
    // three files and folders.
    const Taking few{.limits = {.bytes = 1 << 20, .entries = 3},
                     .still = std::chrono::milliseconds(0)};
    auto many = take_root(root_, few);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().kind, Refusal::Kind::TooManyEntries);
    EXPECT_EQ(display(many.error()),
              "it holds more than 10000 files and folders, the most the hub serves");

    // Held only now, since the takes above needed these workers to reach their own refusals. With
    // no worker free the read cannot end, and the 500 ms limit decides.
    test_support::StalledWorkers stalled(runtime::blocking_pool(runtime::Work::Files));
    ASSERT_TRUE(stalled.all_held());
    auto unread = take_root(
        root_, {.still = std::chrono::milliseconds(0), .within = std::chrono::milliseconds(500)});
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().kind, Refusal::Kind::NotRead);
    EXPECT_EQ(display(unread.error()), "it could not be read within 60 s");
    // Only the sentence is checked here; the refusal itself comes about in the test with the root
    // that keeps changing.
    EXPECT_EQ(display({Refusal::Kind::NotStill}),
              "it kept changing: it did not stand still for 5 s within 60 s");
}

// Files that do exist are not served either: without its page the whole web client counts as
// absent.
TEST_F(WebRoot, WithoutIndexEveryPathIsNotFound) {
    std::filesystem::remove(root_ / "index.html");
    auto service = serve();
    for (const char* target : {"/", "/favicon.ico", "/_app/immutable/x.js"}) {
        SCOPED_TRACE(target);
        auto response = call(service, Call{bh::verb::get, target});
        EXPECT_EQ(response.result_int(), 404);
        EXPECT_EQ(response.body().bytes(), "");
        EXPECT_EQ(header(response, bh::field::cache_control), "no-cache");
    }
}

// An index.html that is no regular file is not opened at start: a FIFO
// would hold the start for a writer, a link to a device be read without
// end. The hub serves on, every web client path answering 404.
TEST_F(WebRoot, AnIndexThatIsNoRegularFileIsNeverOpened) {
    // Each way puts something other than a regular file under the page's name: a FIFO, a link to
    // an endless device, and a folder.
    const std::function<void(const std::filesystem::path&)> ways[] = {
        [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0644); },
        [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
        [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
    };
    for (const auto& put : ways) {
        // Clears what the previous round left, which may be a folder; a link is removed without
        // touching its target.
        std::filesystem::remove_all(root_ / "index.html");
        put(root_ / "index.html");
        // If index.html were opened here, the FIFO would block this call and the device would feed
        // it without end, so returning at all is part of the check.
        auto service = serve();
        for (const char* target : {"/", "/favicon.ico"}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(call(service, Call{bh::verb::get, target}).result_int(), 404);
        }
    }
}

TEST(WebClientPath, ClassifiesDecodedCollapsedPaths) {
    using path::Wanted;
    // Checks run on the decoded path, so %2e%2e is refused like two plain dots, and a backslash
    // separates names as a slash does. An invalid escape is no reason to refuse, as /100% shows,
    // but it does not hide the rest: /%zz/.x is refused for its hidden name. The folder name
    // /_app/immutable by itself is a plain asset, without the long caching.
    const std::pair<const char*, Wanted> cases[] = {
        {"/", Wanted::Page},
        {"/index.html", Wanted::Page},
        {"//index.html", Wanted::Page},
        {"/_app/immutable/x.js", Wanted::ImmutableAsset},
        {"/_app//immutable/x.js", Wanted::ImmutableAsset},
        {"/_app/immutable", Wanted::Asset},
        {"/_app/x.css", Wanted::Asset},
        {"/devices/42", Wanted::FileOrPage},
        {"/a/%2e%2e/b", Wanted::Refused},
        {"/.git/config", Wanted::Refused},
        {"/a\\.hidden", Wanted::Refused},
        {"/a%00b", Wanted::Refused},
        {"/100%", Wanted::FileOrPage},
        {"/%zz/.x", Wanted::Refused},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(path::wanted(input), expected);
    }
}

TEST(WebClientPolicy, ConnectPartOnlyForAPlainWebSocketOrigin) {
    // Cuts the connect-src directive out of the policy, from its name up to the next semicolon.
    auto with = [](const char* origin) {
        auto policy = headers::content_security_policy({}, origin);
        auto start = policy.find("connect-src");
        return policy.substr(start, policy.find(';', start) - start);
    };
    EXPECT_EQ(with("wss://hub.example:8443"), "connect-src 'self' wss://hub.example:8443");
    EXPECT_EQ(with("ws://[::1]:8080"), "connect-src 'self' ws://[::1]:8080");
    EXPECT_EQ(with(""), "connect-src 'self'");
    // Put in as it stands, this origin would end the directive and add a script-src of its own; it
    // is dropped whole, leaving only 'self'.
    EXPECT_EQ(with("wss://hub.example; script-src *"), "connect-src 'self'");
    // The hash with a line break is left out in the same way. The ten directives without any hash
    // or origin come to 198 characters, and the nine separators of two characters bring that to
    // 216.
    EXPECT_EQ(headers::content_security_policy({"'sha256-\n'"}, "").size(), 216u);
}

// An empty script still gets its hash. The second is external although SRC is in capitals, follows
// a tab and has no quotes. In the third, the > inside the quoted attribute does not end the tag,
// so the hashed text is first() alone.
TEST(WebClientScripts, HashesEmptyInlineScriptsAndSkipsExternalOnes) {
    auto hashes = scripts::inline_script_hashes(
        "<script></script><script\tSRC=x.js></script><script data-x=\"a>b\" >first()</script>");
    EXPECT_EQ(hashes, (std::vector<std::string>{empty_hash, first_hash}));
}

}  // namespace
}  // namespace hub::web_client
