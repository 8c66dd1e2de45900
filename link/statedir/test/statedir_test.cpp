// The state folder against the real file system: modes, links, pipes,
// access-control entries, the lock and the agent's sockets.

#include "statedir/statedir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"

namespace statedir = pelko::link::statedir;
namespace fs = std::filesystem;
using statedir::ErrorKind;

namespace {

constexpr std::chrono::milliseconds dial_limit{5000};

class StateDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/statedir-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static void write_file(const std::string& path, std::string_view text, mode_t mode) {
        std::ofstream(path) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string base_;
};

TEST_F(StateDir, MakesAPrivateFolderAndHoldsItsLock) {
    std::string path = base_ + "/a/b/state";
    auto dir = statedir::open(path);
    ASSERT_TRUE(dir) << dir.error().text;
    EXPECT_EQ(dir->path(), path);
    EXPECT_EQ(mode_of(path), 0700u);
    EXPECT_EQ(mode_of(base_ + "/a"), 0700u);
    EXPECT_EQ(mode_of(path + "/lock"), 0600u);

    auto second = statedir::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::InUse);
    EXPECT_EQ(second.error().text, "statedir: another pelko-link uses this directory: " + path);

    ASSERT_TRUE(dir->close());
    auto again = statedir::open(path);
    ASSERT_TRUE(again) << again.error().text;
    auto closed_twice = dir->close();
    ASSERT_FALSE(closed_twice);
    EXPECT_EQ(closed_twice.error().cause, std::errc::invalid_argument);
}

TEST_F(StateDir, AcceptsASharedStickyFolderAbove) {
    // /tmp is world-writable with the sticky bit and owned by root.
    struct stat st {};
    ASSERT_EQ(::stat("/tmp", &st), 0);
    ASSERT_NE(st.st_mode & S_ISVTX, 0u);
    EXPECT_TRUE(statedir::open(base_ + "/state"));
}

TEST_F(StateDir, RefusesPathsOtherUsersCanReach) {
    // A folder others can read is left as it is.
    std::string open_folder = base_ + "/open";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);

    // A folder below a directory that others may write, without sticky bit.
    std::string shared = base_ + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);

    // The -state path itself a link to a private folder.
    std::string real = base_ + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    std::string link = base_ + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    struct Case {
        std::string state;
        std::string refused;  // the path named in the refusal
    };
    std::vector<Case> cases = {
        {open_folder, open_folder},
        {shared + "/state", shared},
        {link, link},
    };

    // A link among the ancestors made by another user.
    if (::getuid() == 0) {
        std::string foreign = base_ + "/foreign";
        ASSERT_EQ(::symlink(real.c_str(), foreign.c_str()), 0);
        ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({foreign + "/state", foreign});
    }

    for (const auto& c : cases) {
        auto dir = statedir::open(c.state);
        ASSERT_FALSE(dir) << c.state;
        EXPECT_EQ(dir.error().kind, ErrorKind::OtherUsers) << c.state;
        EXPECT_EQ(dir.error().text,
                  "statedir: other users can reach this path; set owner-only access: " + c.refused);
    }
    EXPECT_EQ(mode_of(open_folder), 0755u);
    EXPECT_FALSE(fs::exists(open_folder + "/lock"));
    EXPECT_FALSE(fs::exists(real + "/lock"));
}

TEST_F(StateDir, AcceptsALinkAboveMadeByThisUser) {
    std::string real = base_ + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    std::string link = base_ + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    auto dir = statedir::open(link + "/state");
    ASSERT_TRUE(dir) << dir.error().text;
    EXPECT_TRUE(fs::exists(real + "/state/lock"));
}

// A POSIX access-control list in the kernel's extended-attribute form.
std::vector<std::uint8_t> acl_blob(std::uint32_t other_user) {
    std::vector<std::uint8_t> blob;
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            blob.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    put(2, 4);  // version
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    for (Entry e :
         {Entry{0x01, 7, 0xffffffff}, Entry{0x02, 7, other_user}, Entry{0x04, 0, 0xffffffff},
          Entry{0x10, 7, 0xffffffff}, Entry{0x20, 0, 0xffffffff}}) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return blob;
}

TEST_F(StateDir, RemovesAccessControlEntries) {
    std::string path = base_ + "/state";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    auto blob = acl_blob(65534);
    if (::setxattr(path.c_str(), "system.posix_acl_default", blob.data(), blob.size(), 0) != 0) {
        GTEST_SKIP() << "no access-control lists here: " << std::strerror(errno);
    }
    // Setting a default list may turn on group bits through the mask;
    // the folder must be owner-only again before the agent takes it.
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    std::string inner = path + "/old.json";
    write_file(inner, "{}", 0600);
    ASSERT_GT(::getxattr(inner.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    ASSERT_EQ(::chmod(inner.c_str(), 0600), 0);
    // And a folder's, with a file of its own, below it.
    const std::string folder = path + "/kept";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string deep = folder + "/older.json";
    write_file(deep, "{}", 0600);
    ASSERT_GT(::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0), 0);
    ASSERT_GT(::getxattr(deep.c_str(), "system.posix_acl_access", nullptr, 0), 0);

    auto dir = statedir::open(path);
    ASSERT_TRUE(dir) << dir.error().text;
    for (const auto& at : {path, inner, folder, deep}) {
        for (const char* name : {"system.posix_acl_default", "system.posix_acl_access"}) {
            EXPECT_LT(::getxattr(at.c_str(), name, nullptr, 0), 0) << at << " " << name;
        }
    }
    ASSERT_TRUE(dir->write("hub.json", json::Value(json::Object{})));
    EXPECT_LT(::getxattr((path + "/hub.json").c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

// Files and folders come and go in the folder while it is made owner-only
// (a temporary file renamed over the one it replaces, a database server's
// own files): the walk that drops their access-control entries passes over
// what has gone by the time it comes to it.
TEST_F(StateDir, MakesAFolderOwnerOnlyWhileItsFilesComeAndGo) {
    const std::string path = base_ + "/state";
    ASSERT_TRUE(statedir::make_owner_only(path));
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        for (int i = 0; !stop.load(); i = (i + 1) % 16) {
            const std::string file = path + "/file." + std::to_string(i);
            const std::string folder = path + "/folder." + std::to_string(i);
            std::ofstream(file) << "x";
            ::mkdir(folder.c_str(), 0700);
            std::ofstream(folder + "/inner") << "x";
            ::unlink(file.c_str());
            ::unlink((folder + "/inner").c_str());
            ::rmdir(folder.c_str());
        }
    });
    constexpr int walks = 500;
    int failed = 0;
    std::string first;
    for (int i = 0; i < walks; ++i) {
        if (auto made = statedir::make_owner_only(path); !made && failed++ == 0) {
            first = made.error().text;
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(failed, 0) << "first: " << first;
}

TEST_F(StateDir, ReadsOnlyOwnerOnlyRegularFiles) {
    std::string path = base_ + "/state";
    auto dir = statedir::open(path);
    ASSERT_TRUE(dir) << dir.error().text;

    write_file(path + "/good.json", R"({"a":[1,2]})", 0600);
    write_file(path + "/shown.json", "{}", 0644);
    ASSERT_EQ(::symlink((path + "/good.json").c_str(), (path + "/linked.json").c_str()), 0);
    ASSERT_EQ(::mkfifo((path + "/pipe.json").c_str(), 0600), 0);
    write_file(path + "/hub.json", R"({"key":)", 0600);

    struct Case {
        const char* name;
        ErrorKind kind;
        std::string text;
    };
    const std::string other = "statedir: other users can reach this path; set owner-only access: ";
    const Case cases[] = {
        {"shown.json", ErrorKind::OtherUsers, other + "shown.json"},
        {"linked.json", ErrorKind::OtherUsers, other + "linked.json"},
        {"pipe.json", ErrorKind::OtherUsers, other + "pipe.json"},
        {"hub.json", ErrorKind::Damaged, "statedir: the file is damaged: hub.json"},
        {"devices.json", ErrorKind::NoSuchFile, "statedir: no such file: devices.json"},
    };
    for (const auto& c : cases) {
        auto value = dir->read(c.name);
        ASSERT_FALSE(value) << c.name;
        EXPECT_EQ(value.error().kind, c.kind) << c.name;
        EXPECT_EQ(value.error().text, c.text);
    }

    auto good = dir->read("good.json");
    ASSERT_TRUE(good) << good.error().text;
    ASSERT_NE(good->if_object(), nullptr);
    EXPECT_TRUE(good->if_object()->contains("a"));
}

TEST_F(StateDir, WritesReplaceTheFileWhole) {
    std::string path = base_ + "/state";
    auto dir = statedir::open(path);
    ASSERT_TRUE(dir) << dir.error().text;
    write_file(path + "/devices.json", "[1,2,3,4,5,6,7,8,9]", 0600);

    json::Object record;
    record.insert("name", json::Value("desk <one>"));
    record.insert("list", json::Value(json::Array{json::Value(1), json::Value(nullptr)}));
    ASSERT_TRUE(dir->write("devices.json", json::Value(json::Array{json::Value(record)})));

    EXPECT_EQ(read_file(path + "/devices.json"), R"([{"name":"desk <one>","list":[1,null]}])");
    EXPECT_EQ(mode_of(path + "/devices.json"), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"devices.json", "lock"}));
    auto back = dir->read("devices.json");
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->if_array()->size(), 1u);
}

TEST_F(StateDir, ListensOnAnOwnerOnlySocketInPlaceOfAStaleOne) {
    std::string path = base_ + "/state";
    auto dir = statedir::open(path);
    ASSERT_TRUE(dir) << dir.error().text;
    write_file(path + "/control.sock", "stale", 0644);

    auto listener = dir->listen("control.sock");
    ASSERT_TRUE(listener) << listener.error().text;
    struct stat st {};
    ASSERT_EQ(::lstat((path + "/control.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto client = statedir::dial(path, "control.sock", dial_limit);
    ASSERT_TRUE(client) << client.error().text;
    statedir::Fd accepted(::accept(listener->get(), nullptr, nullptr));
    EXPECT_TRUE(accepted.valid());

    auto nobody = statedir::dial(base_, "control.sock", dial_limit);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().cause, std::errc::no_such_file_or_directory);
}

TEST_F(StateDir, RefusesASocketPathTooLongForTheSystem) {
    // Folder, slash and "control.sock" make 104 bytes.
    std::string path = base_ + "/";
    path += std::string(104 - path.size() - 1 - std::strlen("control.sock"), 'd');
    auto dir = statedir::open(path);
    ASSERT_TRUE(dir) << dir.error().text;
    auto listener = dir->listen("control.sock");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, ErrorKind::PathTooLong);
    EXPECT_EQ(listener.error().text,
              "statedir: the path is too long for a socket; use a shorter state directory");

    path.pop_back();  // 103 bytes fit
    auto shorter = statedir::open(path);
    ASSERT_TRUE(shorter) << shorter.error().text;
    EXPECT_TRUE(shorter->listen("control.sock"));
}

statedir::Fd listen_at(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    statedir::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

TEST_F(StateDir, DialsOnlyAnOwnerOnlySocketInAPrivateFolder) {
    std::string private_folder = base_ + "/hub";
    ASSERT_EQ(::mkdir(private_folder.c_str(), 0700), 0);
    std::string open_folder = base_ + "/open";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);

    std::string good = private_folder + "/link.sock";
    auto good_listener = listen_at(good);
    ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
    std::string shared = private_folder + "/shared.sock";
    auto shared_listener = listen_at(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0660), 0);
    std::string plain = private_folder + "/plain";
    write_file(plain, "", 0600);
    std::string exposed = open_folder + "/link.sock";
    auto exposed_listener = listen_at(exposed);
    ASSERT_EQ(::chmod(exposed.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);

    struct Case {
        std::string socket;
        std::string refused;
    };
    const Case cases[] = {{shared, shared}, {plain, plain}, {exposed, open_folder}};
    for (const auto& c : cases) {
        auto conn = statedir::dial_owned(c.socket, statedir::hub_socket_dial_limit);
        ASSERT_FALSE(conn) << c.socket;
        EXPECT_EQ(conn.error().kind, ErrorKind::OtherUsers) << c.socket;
        EXPECT_EQ(conn.error().text,
                  "statedir: other users can reach this path; set owner-only access: " + c.refused);
    }
    auto conn = statedir::dial_owned(good, statedir::hub_socket_dial_limit);
    EXPECT_TRUE(conn) << conn.error().text;
}

}  // namespace
