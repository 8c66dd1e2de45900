// The starts of downloads and uploads under the device's transfer switches,
// read afresh for every request of a session.

#include "fleet/sessions/files/requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fleet/trust/tools.hpp"
#include "signed_in_remote.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"

namespace hub::fleet::sessions::files::requests {
namespace {

using namespace std::chrono_literals;
using pelko::testing::Login;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;

// Flattens a result into one word so each case can be compared as text: "ok" for success, the
// refusal's own word when the request was turned down, and the display text when the device side
// broke.
template <class T>
std::string outcome(const device::Result<T>& r) {
    if (r) {
        return "ok";
    }
    if (const auto* refusal = std::get_if<Refusal>(&r.error())) {
        return std::string(word(*refusal));
    }
    return std::string(device::display(std::get<device::Broken>(r.error())));
}

TEST(TransferRequests, FollowTheDevicesSwitchesFromTheNextRequestOn) {
    PELKO_SKIP_UNLESS_ROOT();
    test_support::MigratedDatabase db;
    const auto site = test_support::inventory::add_site(db.database(), "lab", "198.51.100.0/24");
    const auto id = test_support::inventory::add_device(db.database(), site, "nas");
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    const std::string home = sshd.path("home-alice");
    // printf writes hello without a newline, so the file holds exactly the five bytes the first
    // download checks.
    trust::test::shell("printf hello > " + home + "/data && chown 20001:20001 " + home + "/data");
    auto set = [&](const std::string& assignment) {
        db.run_sql(Login::Owner, "update devices.devices set " + assignment + " where id = '" +
                                     id.to_string() + "'");
    };
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        std::optional<ssh::link::SshLink> link;
        auto remote = co_await test::open_remote(sshd, 10s, link);
        PELKO_CO_ASSERT(remote != nullptr);
        // Paths as plain pointers: GCC 12 can destroy temporaries of a
        // co_await expression twice.
        auto download = [&](const char* path) { return readable(path, *pool, id, remote); };
        auto upload = [&](const char* path) { return created(path, *pool, id, remote); };

        auto opened = co_await download("data");
        // A failed download counts as size 0 here, so the comparison fails cleanly instead of
        // reading a value that is not there.
        EXPECT_EQ(opened ? opened->size : 0u, 5u);
        EXPECT_EQ(outcome(co_await upload("first")), "ok");

        set("transfer_download = false");
        // The pool, the remote and the SSH link are the same as before the update, so only a fresh
        // read of the device's row can change the answer.
        EXPECT_EQ(outcome(co_await download("data")), "DOWNLOAD_OFF");
        // Refused before the device is asked: a missing file is no different.
        EXPECT_EQ(outcome(co_await download("missing")), "DOWNLOAD_OFF");
        // The two switches are independent: uploads go on while downloads are off.
        EXPECT_EQ(outcome(co_await upload("second")), "ok");

        set("transfer_upload = false, transfer_download = true");
        // One update turned both switches round, so both answers must swap at once.
        EXPECT_EQ(outcome(co_await upload("third")), "UPLOAD_OFF");
        EXPECT_EQ(outcome(co_await download("data")), "ok");

        // Without a device row there are no switches to read, and both directions answer DENIED
        // although the signed-in remote is still open.
        db.run_sql(Login::Owner, "delete from devices.devices where id = '" + id.to_string() + "'");
        EXPECT_EQ(outcome(co_await download("data")), "DENIED");
        EXPECT_EQ(outcome(co_await upload("fourth")), "DENIED");
        // The remote runs over the link, so it ends first.
        co_await remote->end();
        co_await link->close();
        pool->close();
    });
    // The answers alone would not show what reached the device, so its disk is checked too: the
    // accepted upload made its file and the refused ones left nothing.
    EXPECT_TRUE(std::filesystem::exists(home + "/second"));
    EXPECT_FALSE(std::filesystem::exists(home + "/third"));
    EXPECT_FALSE(std::filesystem::exists(home + "/fourth"));
}

}  // namespace
}  // namespace hub::fleet::sessions::files::requests
