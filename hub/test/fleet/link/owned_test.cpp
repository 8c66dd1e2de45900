/*
 * Builds real folders, sockets and links below a fresh temporary folder, asks the ownership check
 * for its verdict on a socket path, and compares that verdict as text. A table covers modes,
 * owners and links, with a small builder for each row; a second test adds access-control lists,
 * and a third pins the wording of errors. The check is given a path and a user id and nothing
 * else, so a tree has to be complete, with its final modes and owners, before the check runs. Rows
 * that give files to another user are passed over unless the tests run as root.
 */
#include "fleet/link/owned.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace hub::fleet::link::owned {
namespace {

namespace fs = std::filesystem;
using K = Error::Kind;

// Plays the user who is not running the tests. The rows that chown to it run with effective id 0,
// so owner and runner differ there.
constexpr uid_t kNobody = 65534;

// A Unix socket bound at `p` and left there with `mode`, as an agent that
// went away leaves it.
void make_socket(const fs::path& p, mode_t mode) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The ASSERT macros return from this helper only. The test that called it is marked as failed
    // but goes on with an unfinished tree.
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so at least one byte of the zeroed array stays behind the copied path and
    // ends it.
    ASSERT_LT(p.native().size(), sizeof addr.sun_path);
    std::copy(p.native().begin(), p.native().end(), addr.sun_path);
    // bind creates the file, and closing the descriptor does not unlink it. As listen is not
    // called, what stays behind is a socket that nobody answers.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    ::close(fd);
    // The mode that bind gives the file depends on the umask, so the exact one is set afterwards
    // by path.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Makes one level: the parent must exist, and a name already taken fails the assertion instead of
// being reused with an old mode.
void make_folder(const fs::path& p, mode_t mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    // chmod, not mkdir's mode, so the umask cannot trim it.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A POSIX access-control list in the kernel's extended-attribute form.
struct AclEntry {
    // Whom the entry is for, as one of the tags below.
    std::uint16_t tag;
    // Read is 4, write 2 and execute 1, so 6 is read and write and 7 is all three.
    std::uint16_t perm;
    // The user's id in a kUser entry; the entries that name nobody carry kNoId.
    std::uint32_t id;
};
// The lists below keep their entries in ascending tag order, as the kernel refuses them in another
// one. It also wants a mask as soon as an entry names a user.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;

// False when the file system keeps no access-control lists.
bool set_acl(const fs::path& p, const char* attribute, const std::vector<AclEntry>& entries) {
    // Four bytes of header, then eight for each entry: three entries make 28 bytes, five make 44.
    std::vector<std::uint8_t> bytes;
    // Appends the low n bytes of v, lowest first, whatever the byte order of the host: put(0x10,
    // 2) adds 10 00.
    auto put = [&bytes](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    put(2, 4);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    if (::setxattr(p.c_str(), attribute, bytes.data(), bytes.size(), 0) == 0) {
        return true;
    }
    // ENOTSUP is the one failure that counts as a missing feature. Another errno marks the test as
    // failed here, and the caller still gets false.
    EXPECT_EQ(errno, ENOTSUP) << p;
    return false;
}

// Every case builds its own tree in a fresh private folder below /tmp, so
// the shared temporary folder's sticky bit is on every path.
class Owned : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = "/tmp/link-owned-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a buffer it may change. The
        // folder it makes has mode 0700 and belongs to the running user.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
    }
    void TearDown() override {
        std::error_code ignored;
        // With an error_code, a failed removal does not throw out of the teardown. Links are
        // removed as links, so their targets are not followed.
        fs::remove_all(base_, ignored);
    }
    fs::path base_;
};

// Turns a verdict into text, so that a mismatch prints both sides in words and success can be
// compared like an error.
std::string outcome(const std::expected<void, Error>& r) {
    return r ? std::string("ok") : debug(r.error());
}

struct Case {
    const char* name;
    // Set on the rows whose builder calls chown or lchown.
    bool needs_root;
    // Builds the tree under the base folder; returns the socket's path.
    std::function<fs::path(const fs::path&)> build;
    // Empty when the check must accept the path.
    std::optional<Error> want;
};

// The usual layout: base/<folder>/control.sock.
fs::path plain(const fs::path& base, mode_t folder, mode_t socket) {
    // The modes passed in leave the owner full rights on the folder; without them bind could not
    // create the socket in it for a user other than root.
    make_folder(base / "state", folder);
    make_socket(base / "state" / "control.sock", socket);
    return base / "state" / "control.sock";
}

// The first row is the accepted layout that later rows vary. The reason is compared too, so a row
// also fails when its path is refused on the wrong ground.
TEST_F(Owned, JudgesEachWayASocketCanBeExposed) {
    // New files belong to the effective user, so this is the id that the check has to find on
    // them.
    const uid_t me = ::geteuid();
    const Error not_running = Error::of(K::NotRunning);
    const std::vector<Case> cases = {
        {"private folder and socket", false, [](auto& b) { return plain(b, 0700, 0600); },
         std::nullopt},
        {"folder readable by the group", false, [](auto& b) { return plain(b, 0750, 0600); },
         Error::exposed(folder_reason)},
        {"folder others can pass", false, [](auto& b) { return plain(b, 0701, 0600); },
         Error::exposed(folder_reason)},
        {"socket the group can use", false, [](auto& b) { return plain(b, 0700, 0660); },
         Error::exposed(socket_reason)},
        {"not a socket", false,
         [](auto& b) {
             // The owner, the mode and the folder are as in the accepted row, which leaves the
             // file's type as the cause of the refusal.
             make_folder(b / "state", 0700);
             std::FILE* f = std::fopen((b / "state" / "control.sock").c_str(), "w");
             std::fclose(f);
             ::chmod((b / "state" / "control.sock").c_str(), 0600);
             return b / "state" / "control.sock";
         },
         Error::exposed(socket_reason)},
        {"folder is a link to a private folder", false,
         [](auto& b) {
             plain(b, 0700, 0600);
             // The target comes first and the new link second. The folder behind it would pass; it
             // is refused because the socket's own folder is named through a link.
             fs::create_directory_symlink(b / "state", b / "alias");
             return b / "alias" / "control.sock";
         },
         Error::exposed(folder_reason)},
        {"link higher up in a folder only its owner writes", false,
         [](auto& b) {
             // With 0755 others may pass through but not write, so nobody else can point the link
             // elsewhere. That is enough above the socket's folder, while the folder itself must
             // be closed to them.
             make_folder(b / "top", 0755);
             make_folder(b / "top" / "real", 0755);
             fs::create_directory_symlink(b / "top" / "real", b / "top" / "via");
             plain(b / "top" / "real", 0700, 0600);
             return b / "top" / "via" / "state" / "control.sock";
         },
         std::nullopt},
        {"link higher up in a folder others write", false,
         [](auto& b) {
             // With 0777 and no sticky bit, any user could replace the link. The same folder also
             // lies above the real one and would be a fault there too, so this row pins that the
             // link's reason is the one reported.
             make_folder(b / "top", 0777);
             make_folder(b / "top" / "real", 0755);
             fs::create_directory_symlink(b / "top" / "real", b / "top" / "via");
             plain(b / "top" / "real", 0700, 0600);
             return b / "top" / "via" / "state" / "control.sock";
         },
         Error::exposed(link_reason)},
        {"link higher up owned by another user", true,
         [](auto& b) {
             make_folder(b / "top", 0755);
             make_folder(b / "top" / "real", 0755);
             fs::create_directory_symlink(b / "top" / "real", b / "top" / "via");
             // lchown changes the link itself, where chown would follow it and give away the real
             // folder. EXPECT is used since the builder returns a path, and ASSERT needs a
             // function that returns void.
             EXPECT_EQ(::lchown((b / "top" / "via").c_str(), kNobody, kNobody), 0);
             plain(b / "top" / "real", 0700, 0600);
             return b / "top" / "via" / "state" / "control.sock";
         },
         Error::exposed(link_reason)},
        {"folder above another user's", true,
         [](auto& b) {
             make_folder(b / "up", 0755);
             // Root can still build inside the folder after giving it away, so the folder and
             // socket below stay the running user's own.
             EXPECT_EQ(::chown((b / "up").c_str(), kNobody, kNobody), 0);
             return plain(b / "up", 0700, 0600);
         },
         Error::exposed(above_reason)},
        {"folder above writable by the group without sticky bit", false,
         [](auto& b) {
             // Whoever may write here could rename the private folder and put another in its
             // place, however closed that folder is.
             make_folder(b / "up", 0775);
             return plain(b / "up", 0700, 0600);
         },
         Error::exposed(above_reason)},
        {"folder above writable by all with sticky bit", false,
         [](auto& b) {
             // The sticky bit lets a user rename or delete only their own entries, apart from root
             // and the folder's owner, so the private folder cannot be swapped although everyone
             // may write.
             make_folder(b / "up", 01777);
             return plain(b / "up", 0700, 0600);
         },
         std::nullopt},
        {"folder above the real folder, reached through a private link", false,
         [](auto& b) {
             make_folder(b / "mine", 0700);
             make_folder(b / "up", 0777);
             // The path as written passes a private folder, so the link is acceptable. The refusal
             // has to come from looking above the place the link leads to, which is open to all.
             fs::create_directory_symlink(b / "up", b / "mine" / "via");
             plain(b / "up", 0700, 0600);
             return b / "mine" / "via" / "state" / "control.sock";
         },
         Error::exposed(above_reason)},
        {"socket owned by another user", true,
         [](auto& b) {
             auto p = plain(b, 0700, 0600);
             EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
             return p;
         },
         Error::exposed(socket_reason)},
        {"folder owned by another user", true,
         [](auto& b) {
             auto p = plain(b, 0700, 0600);
             // The socket inside remains the running user's, so the folder's owner alone decides.
             EXPECT_EQ(::chown((b / "state").c_str(), kNobody, kNobody), 0);
             return p;
         },
         Error::exposed(folder_reason)},
        {"missing socket", false,
         [](auto& b) {
             make_folder(b / "state", 0700);
             return b / "state" / "control.sock";
         },
         not_running},
        {"missing folder", false, [](auto& b) { return b / "gone" / "control.sock"; }, not_running},
        {"a file in place of a folder on the way", false,
         [](auto& b) {
             // A lookup below a regular file fails with ENOTDIR, not with ENOENT as for a missing
             // folder, and so must not be taken for a link that is not running.
             std::fclose(std::fopen((b / "file").c_str(), "w"));
             return b / "file" / "state" / "control.sock";
         },
         Error::exposed(unreadable_reason)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP would end the whole test here; passing over the row keeps the rest of the
        // table running.
        if (c.needs_root && me != 0) {
            continue;  // only root can hand files to another user
        }
        // The row's index names its folder: 0 for the first, 1 for the next. This works because c
        // is a reference into the vector; a copy would have an unrelated address.
        const fs::path here = base_ / std::to_string(&c - cases.data());
        make_folder(here, 0700);
        const fs::path socket = c.build(here);
        EXPECT_EQ(outcome(check(socket, me)), c.want ? debug(*c.want) : std::string("ok"));
    }
}

TEST_F(Owned, RefusesAnAccessControlListOnTheSocketOrItsFolder) {
    const uid_t me = ::geteuid();
    {
        SCOPED_TRACE("default list on the folder");
        const auto socket = plain(base_, 0700, 0600);
        // A default list applies to what is created in the folder later and leaves the folder's
        // mode at 0700, so the mode bits cannot give it away.
        if (!set_acl(base_ / "state", "system.posix_acl_default",
                     {{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 0, kNoId}})) {
            GTEST_SKIP() << "the file system keeps no access-control lists";
        }
        EXPECT_EQ(outcome(check(socket, me)), debug(Error::exposed(acl_reason)));
    }
    {
        // The empty mask leaves the mode bits owner-only, so only the list
        // itself shows the entry that is given to another user.
        SCOPED_TRACE("entry for another user on the socket behind an empty mask");
        make_folder(base_ / "second", 0700);
        const auto socket = plain(base_ / "second", 0700, 0600);
        // The first block has shown that lists are kept here, so a false now is a failure and no
        // reason to skip.
        ASSERT_TRUE(set_acl(socket, "system.posix_acl_access",
                            {{kUserObj, 6, kNoId},
                             {kUser, 6, kNobody},
                             {kGroupObj, 0, kNoId},
                             {kMask, 0, kNoId},
                             {kOther, 0, kNoId}}));
        struct stat st {};
        ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
        // Once a list has a mask, the group bits of the mode show the mask: owner 6, mask 0 and
        // others 0 read as 0600. This makes sure that the refusal below cannot come from the mode.
        ASSERT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(outcome(check(socket, me)), debug(Error::exposed(acl_reason)));
    }
    {
        SCOPED_TRACE("access list on the folder");
        make_folder(base_ / "third", 0700);
        const auto socket = plain(base_ / "third", 0700, 0600);
        ASSERT_TRUE(set_acl(base_ / "third" / "state", "system.posix_acl_access",
                            {{kUserObj, 7, kNoId},
                             {kUser, 7, kNobody},
                             {kGroupObj, 0, kNoId},
                             {kMask, 0, kNoId},
                             {kOther, 0, kNoId}}));
        EXPECT_EQ(outcome(check(socket, me)), debug(Error::exposed(acl_reason)));
    }
}

// display spells a refusal as the protocol does, device_unknown, and debug as the enumerator,
// DeviceUnknown. Many expectations in these tests are written in the debug form, so a change to it
// breaks them too.
TEST(LinkError, ShowsItsTextAndDebugForm) {
    EXPECT_EQ(display(Error::exposed(socket_reason)),
              "the link's control socket is exposed: the socket is another user's, or others "
              "can reach it");
    EXPECT_EQ(display(Error::refused(model::Refusal::DeviceUnknown)),
              "the link refused the request: device_unknown");
    EXPECT_EQ(display(Error::refused(model::Refusal::Other)),
              "the link refused the request: other");
    EXPECT_EQ(debug(Error::refused(model::Refusal::DeviceUnknown)), "Refused(DeviceUnknown)");
    EXPECT_EQ(debug(Error::exposed(acl_reason)),
              "Exposed(the socket or its folder has an access-control list)");
    EXPECT_EQ(debug(Error::of(K::TimedOut)), "TimedOut");
}

}  // namespace
}  // namespace hub::fleet::link::owned
