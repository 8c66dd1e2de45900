/*
 * Checks two parts of the link without a running hub: header::device(), which turns a 52-byte
 * header into the device's address and port or into nothing, and link_socket(), which makes the
 * socket at a path or returns an error. The header cases each patch a fresh good header; the
 * socket cases work on real files in a temporary folder and compare whole error messages.
 */
#include "fleet/access/listen/link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "fleet/access/listen/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace listen = hub::fleet::access::listen;
namespace fs = std::filesystem;
using Kind = listen::Error::Kind;

// Offsets: signature 0 to 11, version and command 12, family 13, length 14 and 15, source 16,
// destination 32, ports 48 and 50. The length 0x0024 counts the 36 bytes from offset 16 on.
std::array<unsigned char, 52> good_header() {
    std::array<unsigned char, 52> h{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                    0x55, 0x49, 0x54, 0x0A, 0x21, 0x21, 0x00, 0x24};
    const auto src = asio::ip::make_address_v6("fd50:454c:4b4f:1::5").to_bytes();
    std::copy(src.begin(), src.end(), h.begin() + 16);
    const auto dst = asio::ip::make_address_v6("fd50:454c:4b4f::1").to_bytes();
    std::copy(dst.begin(), dst.end(), h.begin() + 32);
    h[48] = 0xC3;  // source port 50000
    h[49] = 0x50;
    h[50] = 0x01;
    h[51] = 0xBB;
    return h;
}

TEST(DeviceHeader, AcceptsOnlyTheOneFixedForm) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<unsigned char> bytes;
        bool accepted;
    };
    const auto other_prefix = asio::ip::make_address_v6("fd50:454c:4b50::5").to_bytes();
    // Byte 12 holds the version in its high half and the command in its low half: 0x21 is version
    // 2 with PROXY, 0x20 changes only the command and 0x11 only the version.
    const Case cases[] = {
        {"well formed", 0, {}, true},
        {"IPv4 over a stream", 13, {0x11}, false},
        {"LOCAL command", 12, {0x20}, false},
        {"version 1", 12, {0x11}, false},
        {"length 35", 14, {0x00, 0x23}, false},
        {"length 37 (extensions)", 14, {0x00, 0x25}, false},
        {"signature", 0, {0x0A}, false},
        {"outside the mesh prefix", 16, {other_prefix.begin(), other_prefix.end()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = good_header();
        // With no bytes the good header stays as it is; the 16 bytes of other_prefix replace
        // exactly the source address.
        std::copy(c.bytes.begin(), c.bytes.end(), h.begin() + static_cast<long>(c.offset));
        const auto device = listen::link::header::device(h);
        ASSERT_EQ(device.has_value(), c.accepted);
        if (device) {
            EXPECT_EQ(device->address().to_string(), "fd50:454c:4b4f:1::5");
            // 0xC3 * 256 + 0x50 = 49920 + 80; reading the bytes in the wrong order would give
            // 20675.
            EXPECT_EQ(device->port(), 50000);
        }
    }
}

class LinkSocketTest : public ::testing::Test {
  protected:
    fs::path dir = listen_test::temp_folder("pelko-link");
    asio::io_context io;
    void TearDown() override {
        // With an error_code neither call throws. The owner's rights come first, because removing
        // a folder's entries needs them.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
};

TEST_F(LinkSocketTest, ReplacesAnOldSocketAndMakesItPrivate) {
    const auto path = (dir / "link.sock").string();
    {
        // Closed at the end of this block while its file stays. Binding to a path that exists
        // fails, so the second call succeeds only if the old socket is moved out of the way.
        auto first = listen::link::link_socket(io.get_executor(), path);
        ASSERT_TRUE(first) << listen::to_string(first.error());
    }
    ASSERT_TRUE(fs::is_socket(fs::symlink_status(path))) << "left in place at stop";
    auto second = listen::link::link_socket(io.get_executor(), path);
    ASSERT_TRUE(second) << listen::to_string(second.error());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(second->owner(), ::geteuid());
}

TEST_F(LinkSocketTest, LeavesOtherFilesAlone) {
    const auto file = (dir / "file").string();
    std::ofstream(file) << "keep";
    const auto link = (dir / "link").string();
    fs::create_symlink(file, link);
    for (const auto& path : {file, link}) {
        SCOPED_TRACE(path);
        auto made = listen::link::link_socket(io.get_executor(), path);
        ASSERT_FALSE(made);
        EXPECT_EQ(listen::to_string(made.error()),
                  "PELKO_LINK_SOCKET=" + path +
                      " is a file that is not a socket; the hub does not replace it");
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    std::ifstream in(file);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

TEST_F(LinkSocketTest, RefusesAFolderOthersCanReach) {
    struct Case {
        const char* name;
        fs::perms mode;
        bool symlink;
    };
    const Case cases[] = {
        {"0750", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false},
        {"0701", fs::perms::owner_all | fs::perms::others_exec, false},
        {"a symbolic link to a private folder", fs::perms::owner_all, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = dir / c.name;
        fs::create_directory(folder);
        // Set in a step of its own, since the mode a new folder gets is cut by the umask; this
        // gives it exactly the case's mode.
        fs::permissions(folder, c.mode);
        if (c.symlink) {
            // The target is 0700, so its mode alone gives no ground for refusal; what is refused
            // is reaching it through a link as the socket's folder.
            auto target = folder;
            folder = dir / "via-link";
            fs::create_directory_symlink(target, folder);
        }
        const auto path = (folder / "link.sock").string();
        auto made = listen::link::link_socket(io.get_executor(), path);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, Kind::LinkFolder);
        EXPECT_EQ(listen::to_string(made.error()),
                  "PELKO_LINK_SOCKET=" + path +
                      ": its folder must be a folder of the hub's user that no other user can "
                      "reach (mode 0700)");
    }
}

}  // namespace
