// The files session's device side against OpenSSH's sftp server as a
// non-root user, and against a stand-in server for the failures a real one
// rarely shows: listings and their filter, downloads, exclusive uploads,
// removal, and every SFTP failure as a refusal or a broken session.

#include "fleet/sessions/files/device.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fleet/trust/tools.hpp"
#include "signed_in_remote.hpp"

namespace hub::fleet::sessions::files::device {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;

// Hands the signed-in device side to `body`.
template <class Body>
void on_remote(const SshdHost& sshd, std::chrono::milliseconds limit, Body body) {
    // run_async returns only when the coroutine is done, so the references captured here and in
    // `body` stay valid throughout.
    pelko::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        // Declared before `remote` so that it is destroyed after it: the SFTP session runs over
        // this link.
        std::optional<ssh::link::SshLink> link;
        auto remote = co_await test::open_remote(sshd, limit, link);
        // gtest's own ASSERT macros use a plain return, which a coroutine may not contain; the
        // tests below use this form for the same reason.
        PELKO_CO_ASSERT(remote != nullptr);
        co_await body(*remote);
        // The SFTP session ends first, while the link that carries it is still open.
        co_await remote->end();
        co_await link->close();
    });
}

// A refusal becomes its short word, such as "NOT_FOUND", and a broken session becomes its
// sentence, so one string comparison also tells the two kinds of failure apart.
std::string failure_name(const Failure& f) {
    if (const auto* r = std::get_if<Refusal>(&f)) {
        return std::string(word(*r));
    }
    return std::string(display(std::get<Broken>(f)));
}

// Drops the value and keeps only success or the failure's name, which lets results of different
// types share one form of check.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : failure_name(r.error());
}

std::string kind_name(protocol::Kind k) {
    return k == protocol::Kind::File ? "file" : k == protocol::Kind::Dir ? "dir" : "link";
}

class OpenSshFiles : public ::testing::Test {
  protected:
    OpenSshFiles()
        : sshd_(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}}),
          home_(sshd_.path("home-alice")) {}

    // Runs a shell line as root, then gives everything in the home to alice.
    void make(const std::string& line) {
        trust::test::shell("cd " + home_ + " && " + line);
        // Covers the whole home, so anything that must stay root's has to be made or given back
        // after the last make().
        trust::test::shell("chown -R 20001:20001 " + home_);
    }

    // Must stay above home_: members are initialised in the order of their declaration, and home_
    // asks sshd_ for its path.
    SshdHost sshd_;
    std::string home_;
};

TEST_F(OpenSshFiles, ListsOnlyFilesFoldersAndLinksInTheDevicesOrder) {
    PELKO_SKIP_UNLESS_ROOT();
    // The socket is the entry the listing has to leave out, and the time of `file` is set to 0 so
    // that an exact value can be checked.
    make(
        "mkdir -p shown/folder big && printf x > shown/file && ln -s file shown/link && "
        "touch -d @0 shown/file && python3 -c 'import socket; "
        "socket.socket(socket.AF_UNIX).bind(\"shown/socket\")' && "
        "for i in $(seq 1 10001); do : > big/$i; done && mkdir -m 000 closed");
    // make() has just handed the folder to alice, so it is given back to root here.
    trust::test::shell("chown root:root " + home_ + "/closed");
    on_remote(sshd_, 10s, [&](Remote& remote) -> asio::awaitable<void> {
        auto shown = co_await remote.list("shown", kListingLimit);
        PELKO_CO_ASSERT(shown.has_value());
        EXPECT_EQ(shown->path, home_ + "/shown");
        // A set, because the server's order is not fixed. Comparing it whole also proves that the
        // socket, "." and ".." are absent.
        std::set<std::string> seen;
        for (const Entry& e : shown->entries) {
            seen.insert(e.name + " " + kind_name(e.kind));
            if (e.name == "file") {
                EXPECT_EQ(e.size, std::optional<std::uint64_t>(1));
                EXPECT_EQ(e.modified_at, std::optional<std::int64_t>(0));
            }
        }
        EXPECT_EQ(seen, (std::set<std::string>{"file file", "folder dir", "link link"}));

        auto here = co_await remote.list(".", kListingLimit);
        EXPECT_EQ(here ? here->path : "", home_);
        auto big = co_await remote.list("big", kListingLimit);
        // The folder has 10001 files and the answer has exactly kListingLimit entries: a long
        // listing is cut off there and does not fail.
        EXPECT_EQ(big ? big->entries.size() : 0, kListingLimit);
        auto missing = co_await remote.list("nowhere", kListingLimit);
        EXPECT_EQ(outcome(missing), "NOT_FOUND");
        auto closed = co_await remote.list("closed", kListingLimit);
        EXPECT_EQ(outcome(closed), "DENIED");
        // The refusals before this were answers from the server, so the session must still work
        // after them.
        EXPECT_EQ(outcome(co_await remote.alive()), "ok");
    });
}

TEST_F(OpenSshFiles, DownloadsRegularFilesOnlyAndReadsToTheEnd) {
    PELKO_SKIP_UNLESS_ROOT();
    make("mkdir folder && head -c 70000 /dev/urandom > data && ln -s data alias");
    const std::string data = trust::test::read_text(home_ + "/data");
    on_remote(sshd_, 10s, [&](Remote& remote) -> asio::awaitable<void> {
        EXPECT_EQ(outcome(co_await remote.open_download("folder")), "NOT_FOUND");
        EXPECT_EQ(outcome(co_await remote.open_download("nothing")), "NOT_FOUND");
        // Opened through the link, yet the size is that of the file behind it, 70000.
        auto opened = co_await remote.open_download("alias");
        PELKO_CO_ASSERT(opened.has_value());
        EXPECT_EQ(opened->size, 70000u);
        std::string got;
        std::vector<std::size_t> chunks;
        for (;;) {
            // The bytes read so far are the next offset. The end is an empty success, not a
            // failure, so the loop needs one read more than there are chunks.
            auto bytes = co_await remote.read(opened->handle, got.size(), 32768);
            PELKO_CO_ASSERT(bytes.has_value());
            if (bytes->empty()) {
                break;
            }
            chunks.push_back(bytes->size());
            got += *bytes;
        }
        // 32768 + 32768 + 4464 = 70000: only the last chunk is short.
        EXPECT_EQ(chunks, (std::vector<std::size_t>{32768, 32768, 4464}));
        EXPECT_EQ(got, data);
        EXPECT_EQ(outcome(co_await remote.close(opened->handle)), "ok");
    });
}

TEST_F(OpenSshFiles, UploadsOnlyIntoNewFiles) {
    PELKO_SKIP_UNLESS_ROOT();
    // The dangling link is the subtle case: its target does not exist, but the name is taken, so
    // creating it must be refused and not make a file at "gone".
    make("printf kept > existing && mkdir folder && ln -s gone dangling");
    trust::test::shell("mkdir -m 755 " + home_ + "/locked");  // root's: alice may not write
    on_remote(sshd_, 10s, [&](Remote& remote) -> asio::awaitable<void> {
        const struct {
            const char* path;
            const char* outcome;
        } refused[] = {
            {"existing", "EXISTS"},       {"folder", "EXISTS"},     {"dangling", "EXISTS"},
            {"missing/new", "NOT_FOUND"}, {"locked/new", "DENIED"},
        };
        for (const auto& c : refused) {
            EXPECT_EQ(outcome(co_await remote.create(c.path)), c.outcome) << c.path;
        }
        auto handle = co_await remote.create("new");
        PELKO_CO_ASSERT(handle.has_value());
        // The caller keeps the offset: "four" fills bytes 0 to 3, so the next write starts at 4.
        EXPECT_EQ(outcome(co_await remote.write(*handle, 0, "four")), "ok");
        EXPECT_EQ(outcome(co_await remote.write(*handle, 4, "six...")), "ok");
        EXPECT_EQ(outcome(co_await remote.close(*handle)), "ok");
        // Read from the disk and not through the session, after the close, so it shows what the
        // server really stored.
        EXPECT_EQ(trust::test::read_text(home_ + "/new"), "foursix...");
        EXPECT_EQ(outcome(co_await remote.remove("new")), "ok");
        // Already gone counts as removed.
        EXPECT_EQ(outcome(co_await remote.remove("new")), "ok");
    });
    // The refused create must not have emptied the file that was there.
    EXPECT_EQ(trust::test::read_text(home_ + "/existing"), "kept");
    EXPECT_FALSE(std::filesystem::exists(home_ + "/new"));
}

TEST(StandInFiles, MapsStatusesAndSilenceAndDropsLateReplies) {
    PELKO_SKIP_UNLESS_ROOT();
    // The fixture's own sftp is turned off, and the script takes its place as the subsystem of
    // that name.
    SshdHost sshd(
        SshdOptions{.users = {{.name = "alice", .password = "correct horse"}},
                    .config = {std::string("Subsystem sftp /usr/bin/python3 ") + PELKO_SOURCE_DIR +
                               "/hub/test/fleet/sessions/files/sftp_standin.py"},
                    .sftp = false});
    // "/late" is answered after 3 s: its request gives up at 2 s, and the
    // next one, asked at once, gets its own answer right after the late one.
    on_remote(sshd, 2s, [&](Remote& remote) -> asio::awaitable<void> {
        // All of these run on one session, so a request that fails does not keep the next from
        // being asked. "/late" has to stay last, because the check after the loop needs its answer
        // still on the way.
        const struct {
            const char* path;
            const char* outcome;
        } cases[] = {
            {"/lost", "the SFTP session with the device failed"},
            {"/odd", "DENIED"},
            {"/other", "DENIED"},
            {"/late", "the SFTP session with the device failed"},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(outcome(co_await remote.list(c.path, kListingLimit)), c.outcome) << c.path;
        }
        // The late answer to "/late" comes first and is dropped: this one
        // gets its own.
        auto after = co_await remote.list("/after", kListingLimit);
        // The path in the answer shows which request it belongs to: taking the late reply for this
        // one would give another path.
        EXPECT_EQ(after ? after->path : outcome(after), "/after");
        EXPECT_EQ(outcome(co_await remote.list("/silent", kListingLimit)),
                  "the SFTP session with the device failed");
    });
}

}  // namespace
}  // namespace hub::fleet::sessions::files::device
