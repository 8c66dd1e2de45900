// The updater's pure parts: versions, the feed's address, what a feed
// offers; the feed's read over TLS; the staged file beside the AppImage; the
// install of a signed download over TLS, its file and its size; and the
// check's refusals through the router, before anything is fetched.

#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "commands.hpp"
#include "support/tls_site.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "updater_signature/bytes.hpp"

namespace {

using namespace pelko_desktop;
using updater::Error;
using updater::Version;
namespace fs = std::filesystem;

TEST(UpdaterVersions, ReadAndOrderTheirThreeNumbers) {
    // A version is exactly three numbers of one to nine digits, with no sign, prefix or suffix. A
    // zero stands alone but may not lead, so 0.10.0 is read and 01.2.3 is not. Nine digits keep
    // each number within 32 bits.
    struct Case {
        std::string_view text;
        std::optional<Version> version;
    } cases[] = {
        {"1.2.3", Version{1, 2, 3}},
        {"0.10.0", Version{0, 10, 0}},
        {"123456789.0.0", Version{123456789, 0, 0}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1234567890.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater::parse_version(c.text), c.version) << c.text;
    }
    // The order is by number, field by field from the left. Compared as text, 1.10.0 would come
    // before 1.9.9 and the newer release would never be offered.
    EXPECT_LT(*updater::parse_version("1.9.9"), *updater::parse_version("1.10.0"));
    EXPECT_LT(*updater::parse_version("0.2.1"), *updater::parse_version("1.0.0"));
}

TEST(UpdaterFeed, LivesOnTheReleaseHostOverHttpsAlone) {
    // The path is added to the host as configured, port included, and a trailing slash on the host
    // is not doubled. A host without a scheme counts as insecure, while an empty one has an error
    // of its own.
    struct Case {
        std::string_view host;
        std::expected<std::string, Error> address;
    } cases[] = {
        {"https://releases.pelko.app", "https://releases.pelko.app/linux-x86_64/latest.json"},
        {"https://198.51.100.2/", "https://198.51.100.2/linux-x86_64/latest.json"},
        {"https://r.example:8443", "https://r.example:8443/linux-x86_64/latest.json"},
        {"http://releases.pelko.app", std::unexpected(Error::Insecure)},
        {"ftp://releases.pelko.app", std::unexpected(Error::Insecure)},
        {"releases.pelko.app", std::unexpected(Error::Insecure)},
        {"", std::unexpected(Error::NoReleaseHost)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater::feed_address(c.host), c.address) << c.host;
    }
    EXPECT_EQ(updater::message(Error::Insecure),
              "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST(UpdaterFeed, OffersOnlyANewerReleaseForThisComputer) {
    const Version running{1, 4, 2};
    // Wraps one platform entry into a whole feed, so a row can vary the version and the entry
    // separately. The entry is pasted in unquoted and must itself be a valid JSON member.
    const auto feed = [](std::string_view version, std::string_view entry) {
        return "{\"version\":\"" + std::string(version) + "\",\"platforms\":{" +
               std::string(entry) + "}}";
    };
    const std::string linux_entry =
        R"("linux-x86_64":{"signature":"c2ln","url":"https://r.example/linux-x86_64/1.5.0/P.AppImage"})";
    using Offered = std::expected<std::optional<updater::Release>, Error>;
    // The expected result has three outcomes: an error for a feed that cannot be used, an empty
    // optional for a sound feed with nothing newer, and a release. The same version and an older
    // one both give the empty optional, so a feed set back to 1.4.1 does not downgrade a running
    // 1.4.2.
    struct Case {
        std::string name, text;
        Offered offered;
    } cases[] = {
        {"newer", feed("1.5.0", linux_entry),
         updater::Release{"1.5.0", "https://r.example/linux-x86_64/1.5.0/P.AppImage", "c2ln"}},
        {"the same", feed("1.4.2", linux_entry), std::nullopt},
        {"older", feed("1.4.1", linux_entry), std::nullopt},
        {"another computer's",
         feed("1.5.0", R"("darwin-x86_64":{"signature":"s","url":"https://r"})"),
         std::unexpected(Error::NoPlatform)},
        {"no platforms", R"({"version":"1.5.0"})", std::unexpected(Error::NoRelease)},
        {"no version", R"({"platforms":{}})", std::unexpected(Error::NoRelease)},
        {"a bad version", feed("1.5", linux_entry), std::unexpected(Error::NoRelease)},
        {"unsigned", feed("1.5.0", R"("linux-x86_64":{"url":"https://r/x"})"),
         std::unexpected(Error::NoRelease)},
        {"over http", feed("1.5.0", R"("linux-x86_64":{"signature":"s","url":"http://r/x"})"),
         std::unexpected(Error::InsecureDownload)},
        {"not JSON", "<html>", std::unexpected(Error::NoRelease)},
        {"an array", "[]", std::unexpected(Error::NoRelease)},
    };
    for (const auto& c : cases) {
        const auto got = updater::offered(c.text, running);
        // An ASSERT, since the lines below read the error or the value depending on this. A
        // mismatch must end the test before the wrong side is accessed.
        ASSERT_EQ(got.has_value(), c.offered.has_value()) << c.name;
        if (!got) {
            EXPECT_EQ(got.error(), c.offered.error()) << c.name;
        } else if (!*got || !*c.offered) {
            EXPECT_EQ(got->has_value(), c.offered->has_value()) << c.name;
        } else {
            EXPECT_EQ((*got)->version, (*c.offered)->version) << c.name;
            EXPECT_EQ((*got)->url, (*c.offered)->url) << c.name;
            EXPECT_EQ((*got)->signature, (*c.offered)->signature) << c.name;
        }
    }
}

TEST(UpdaterFeed, IsReadOverVerifiedTlsAndWithinItsSize) {
    const auto ca = pelko_test::authority();
    const auto trusted = pelko_test::issued_by(ca);
    const auto stranger = pelko_test::self_signed();
    const auto roots = ::testing::TempDir() + "pelko-updater-roots-" + std::to_string(::getpid());
    // OpenSSL takes its trusted roots from the file named by SSL_CERT_FILE. With the test's own
    // authority as the one entry, the issued certificate verifies and the self-signed one does
    // not. The variable has to be set before the fetch builds its TLS context.
    ASSERT_TRUE(pelko_test::write_pem(ca, roots));
    ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
    const std::string feed = R"({"version":"1.5.0","platforms":{}})";
    // The limit is inclusive: a body of exactly feed_limit bytes is returned whole, and one byte
    // more is refused. A body of spaces is accepted because fetching does not parse; that is left
    // to offered. A certificate that fails to verify is reported as unreachable.
    struct Case {
        std::string name;
        const pelko_test::Certificate* certificate;
        std::string body;
        std::expected<std::string, Error> read;
    } cases[] = {
        {"a feed", &trusted, feed, feed},
        {"the largest feed", &trusted, std::string(updater::feed_limit, ' '),
         std::string(updater::feed_limit, ' ')},
        {"more than a feed", &trusted, std::string(updater::feed_limit + 1, ' '),
         std::unexpected(Error::NoRelease)},
        {"an unknown certificate", &stranger, feed, std::unexpected(Error::Unreachable)},
    };
    for (const auto& c : cases) {
        // Each row gets a site with its own certificate and body, at a port asked for when the
        // address is built, so no fixed port has to be free.
        pelko_test::Site site(c.certificate, c.body);
        boost::asio::io_context io;
        auto read = boost::asio::co_spawn(
            io,
            updater::fetch_feed(
                fmt::format("https://127.0.0.1:{}/linux-x86_64/latest.json", site.port())),
            boost::asio::use_future);
        // run drives the coroutine on this thread and returns when no work is left, so the future
        // is ready by the time get is called. Calling get first would wait forever, as nothing
        // else runs the context.
        io.run();
        EXPECT_EQ(read.get(), c.read) << c.name;
    }
    ::unsetenv("SSL_CERT_FILE");
    std::remove(roots.c_str());
}

class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::path(::testing::TempDir()) /
                  ("pelko-updater-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        appimage_ = folder_ / "Pelko.AppImage";
        // The text old marks an AppImage that was not touched. The mode set next is 0750, which
        // differs from what a new file normally gets, so an update that forgot to copy the mode
        // would be noticed.
        std::ofstream(appimage_) << "old";
        ::chmod(appimage_.c_str(), 0750);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string read(const fs::path& p) {
        std::ostringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    }
    // Counts whatever lies in the folder, hidden files included. A result of 1 means the AppImage
    // alone, with no staged file left beside it.
    std::size_t entries() {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }
    fs::path folder_, appimage_;
};

TEST_F(Folder, APlacedUpdateKeepsTheModeAndAnUnplacedOneLeavesNothing) {
    {
        // The inner block exists for its end: the staged file is there as a second entry while the
        // object lives, and destroying the object without putting it in place removes the file.
        auto staged = updater::Staged::beside(appimage_);
        ASSERT_TRUE(staged);
        ASSERT_TRUE(staged->write("half of a new one"));
        EXPECT_EQ(entries(), 2u);
    }
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(read(appimage_), "old");

    auto staged = updater::Staged::beside(appimage_);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write("new"));
    // Putting in place uses up the staged file. The entry count below is taken while the object is
    // still alive, so it is this call and not the destructor that leaves one file.
    ASSERT_TRUE(staged->put_in_place());
    EXPECT_EQ(read(appimage_), "new");
    struct stat st {};
    ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
    // The mask 07777 takes in the set-user, set-group and sticky bits as well, so an update may
    // not add one of those either.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(entries(), 1u);

    // An update needs an existing regular file to replace. A path that is not there and a folder
    // get the same refusal, before anything is staged.
    EXPECT_EQ(updater::Staged::beside(folder_ / "missing").error(), Error::NotAppImage);
    EXPECT_EQ(updater::Staged::beside(folder_).error(), Error::NotAppImage);
}

// A minisign key of the test's own (made without a password, so quickly),
// and signatures made with it by minisign itself.
class Signer {
  public:
    // Failure is kept in a flag and not thrown, so that a computer without minisign skips the
    // test. The key pair is written into the given folder, where sign and public_key look for it
    // by name.
    explicit Signer(const fs::path& folder) : folder_(folder) {
        ok_ = std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1",
                                      (folder / "key.pub").string(), (folder / "key.sec").string())
                              .c_str()) == 0;
    }
    bool ok() const { return ok_; }
    std::string public_key() const { return read_all(folder_ / "key.pub"); }
    // The feed's signature string of `bytes`: the base64 of minisign's text.
    std::string sign(std::string_view bytes, std::string_view comment) const {
        // Every call reuses the same two file names, so a later signature overwrites an earlier
        // one. The string returned is a copy and stays valid.
        const auto file = folder_ / "signed";
        std::ofstream(file, std::ios::binary) << bytes;
        const auto out = folder_ / "signed.minisig";
        // The text given with -t is the trusted comment, which minisign signs along with the file,
        // so the file name and version in it cannot be altered afterwards. Input comes from
        // /dev/null so that a prompt cannot hold up the test.
        const auto made = std::system(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t '{}' "
                                                  ">/dev/null 2>&1 </dev/null",
                                                  (folder_ / "key.sec").string(), file.string(),
                                                  out.string(), comment)
                                          .c_str());
        if (made != 0) {
            return "";
        }
        const auto text = read_all(out);
        return updater_signature::base64::encode(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

  private:
    static std::string read_all(const fs::path& p) {
        std::ostringstream s;
        s << std::ifstream(p, std::ios::binary).rdbuf();
        return s.str();
    }
    fs::path folder_;
    bool ok_ = false;
};

TEST_F(Folder, InstallsOnlyThisComputersSignedFileUpToTheLimit) {
    // The keys lie beside the test's folder and not in it, because entries() counts everything
    // inside. TearDown does not know this second folder, so each way out of the test, the skip
    // included, removes it by hand.
    const fs::path keys = folder_.parent_path() / (folder_.filename().string() + "-keys");
    fs::create_directories(keys);
    const Signer signer(keys);
    if (!signer.ok()) {
        fs::remove_all(keys);
        GTEST_SKIP() << "minisign is not installed";
    }
    const auto ca = pelko_test::authority();
    const auto trusted = pelko_test::issued_by(ca);
    const auto roots = keys / "roots.pem";
    ASSERT_TRUE(pelko_test::write_pem(ca, roots));
    ::setenv("SSL_CERT_FILE", roots.c_str(), 1);

    // Passed to install in place of its usual limit, so that the rows at and just over the limit
    // need bodies of 307200 and 307201 bytes and no more.
    constexpr std::uint64_t limit = 300 * 1024;
    const std::string version = "1.5.0";
    const std::string own = updater::updater_file(version);
    EXPECT_EQ(own, "Pelko_1.5.0_amd64.AppImage");
    // The letters repeat every 23 bytes, which does not divide the usual buffer sizes. A lost or
    // doubled block therefore shifts the text: 4096 leaves a remainder of 2, so the letters after
    // it would be two off and the comparison would fail.
    const auto body = [](std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = static_cast<char>('a' + i % 23);
        }
        return out;
    };
    // The rows vary three things: the size, the file name inside the signature, and whether the
    // server announces the length. The limit is tried both ways, since an installer that looked at
    // the announced length alone would let an unannounced body run past it.
    const struct {
        std::string name;
        std::string bytes;
        std::string file;  // the signature's "file:"
        bool announced;
        std::expected<void, Error> installed;
    } cases[] = {
        {"this computer's file", body(1000), own, true, {}},
        {"the Macs' archive signed for the version", body(1000), "Pelko.app.tar.gz", true,
         std::unexpected(Error::OtherFile)},
        {"this computer's file of another version", body(1000), "Pelko_1.4.0_amd64.AppImage", true,
         std::unexpected(Error::OtherFile)},
        {"a file of the limit, its length unannounced", body(limit), own, false, {}},
        {"a byte over the limit, its length unannounced", body(limit + 1), own, false,
         std::unexpected(Error::TooLarge)},
        {"a byte over the limit, announced", body(limit + 1), own, true,
         std::unexpected(Error::TooLarge)},
    };
    for (const auto& c : cases) {
        // A row that installs replaces the AppImage, so text and mode are put back before each
        // one. Otherwise a later refusal would be compared with the previous row's bytes.
        std::ofstream(appimage_, std::ios::trunc) << "old";
        ::chmod(appimage_.c_str(), 0750);
        pelko_test::Site site(&trusted, c.bytes);
        if (!c.announced) {
            // With no length announced, the size can be known just by counting the bytes as they
            // arrive.
            site.unannounced();
        }
        // Tabs separate the fields, as in timestamp, then file:Pelko_1.4.0_amd64.AppImage, then
        // version:1.5.0. In that row the version agrees with the release and the file does not,
        // which is what must be caught.
        const auto comment =
            fmt::format("timestamp:1767052800\tfile:{}\tversion:{}", c.file, version);
        // The address always ends in this computer's own file name and the signature is valid for
        // the bytes served. The refusals for another file can therefore come from the signed
        // comment alone.
        const updater::Release release{
            version, fmt::format("https://127.0.0.1:{}/linux-x86_64/1.5.0/{}", site.port(), own),
            signer.sign(c.bytes, comment)};
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(
            io, updater::install(release, signer.public_key(), appimage_, {}, limit),
            boost::asio::use_future);
        io.run();
        EXPECT_EQ(done.get(), c.installed) << c.name;
        // Installed, or the AppImage as it was with nothing left beside it.
        EXPECT_TRUE(read(appimage_) == (c.installed ? c.bytes : "old")) << c.name;
        EXPECT_EQ(entries(), 1u) << c.name;
    }
    EXPECT_EQ(updater::message(Error::OtherFile),
              "the update signature was signed for another file than this computer's AppImage");
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(keys);
}

// The router with the updater's commands, for a build of `host`.
struct Updater {
    // The router's context points at the runtime and the states, so they are declared first:
    // members are built in this order and destroyed in reverse, which keeps both alive for as long
    // as the router.
    runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
    States states;
    commands::Router router{commands::Context{&rt, &states, {}}};
    explicit Updater(std::string host) { updater::add_commands(router, {"", std::move(host)}); }

    std::string call(std::string name, std::string args, std::string view = "main") {
        // The promise is shared because this call gives up after 30 seconds. A reply that comes
        // later still finds a live promise, where one on the stack would be gone. The text
        // returned on a timeout matches no expected reply, so the test fails and does not hang.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        router.handle(std::move(name), args, std::move(view), [promise](commands::Outcome o) {
            promise->set_value(commands::envelope(o));
        });
        return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? future.get()
                                                                                      : "no reply";
    }
};

TEST_F(Folder, TheCheckRefusesWhatItCannotUpdateBeforeAnythingIsFetched) {
    // Builds the envelope of a plain text error. The text is not escaped, so it suits messages
    // without quotes or backslashes.
    const auto shell = [](std::string_view text) {
        return R"({"shell":")" + std::string(text) + "\"}";
    };
    ::unsetenv("APPIMAGE");
    // Nothing listens on port 9 of this host: a fetch would fail otherwise.
    Updater dev("https://127.0.0.1:9");
    EXPECT_EQ(dev.call("plugin:updater|check", "{}"), shell(updater::message(Error::NotAppImage)));
    // Outside its AppImage a copy never updates, whatever else its build
    // names: that is what the front end reads.
    Updater bare("");
    EXPECT_EQ(bare.call("plugin:updater|check", "{}"), shell(updater::message(Error::NotAppImage)));
    // The same command from the main view got as far as the AppImage check above. From another
    // view the refusal names the ACL, so the caller is checked first.
    EXPECT_EQ(dev.call("plugin:updater|check", "{}", "tab-1"),
              shell("Command plugin:updater|check not allowed by ACL"));
    // An install needs an earlier check that offered the version. None has succeeded here, so the
    // request is refused whatever version it names.
    EXPECT_EQ(dev.call("plugin:updater|download_and_install", R"({"version":"9.9.9"})"),
              shell(updater::message(Error::NotChecked)));
    EXPECT_EQ(dev.call("plugin:process|restart", "{}", "tab-1"),
              shell("Command plugin:process|restart not allowed by ACL"));

    ::setenv("APPIMAGE", appimage_.c_str(), 1);
    // With APPIMAGE set, the check gets past its first condition and reaches the address, which is
    // refused for its scheme. Were the variable unset, the reply would be the AppImage error and
    // the scheme would not be tested.
    Updater plain("http://127.0.0.1:9");
    EXPECT_EQ(
        plain.call("plugin:updater|check", "{}"),
        R"({"shell":"The configured updater endpoint must use a secure protocol like `https`."})");
    ::unsetenv("APPIMAGE");
    // The updates capability is listed even for this copy, whose host is refused and whose
    // APPIMAGE is unset again. It therefore does not tell whether an update could succeed; the
    // check's reply does.
    EXPECT_NE(commands::capability_list(plain.router).find("\"updates\""), std::string::npos);
}

}  // namespace
