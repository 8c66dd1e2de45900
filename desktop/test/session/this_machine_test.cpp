// This computer's facts with a scripted Tailscale client at
// /usr/local/bin/tailscale, laid over that folder in a mount namespace of the
// test's own (see CMakeLists.txt). The client answers from the files that
// PELKO_CLIENT_PREFS and PELKO_CLIENT_STATUS name.

#include "this_machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace pelko_desktop;
namespace fs = std::filesystem;

TEST(ThisMachine, AddressFromTheClientOfTheHubsLoginServer) {
    ASSERT_TRUE(fs::exists("/usr/local/bin/tailscale")) << "run through the test's mount namespace";
    const fs::path folder =
        fs::temp_directory_path() / ("pelko-this-machine-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "prefs")
        << R"({"ControlURL":"https://login.example.lan","LoggedOut":false})";
    std::ofstream(folder / "status")
        << R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a:115c:a1e0::5","100.100.7.9"]}})";
    ::setenv("PELKO_CLIENT_PREFS", (folder / "prefs").c_str(), 1);
    ::setenv("PELKO_CLIENT_STATUS", (folder / "status").c_str(), 1);

    const auto machine = this_machine::read("https://login.example.lan/");
    EXPECT_EQ(machine.vpn_address, "100.100.7.9");
    EXPECT_EQ(machine.os, "LINUX");
    EXPECT_FALSE(machine.user.empty());
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(machine.name, this_machine::computer_name_of(host));

    // Another coordination server: no address.
    EXPECT_EQ(this_machine::read("https://other.example.lan").vpn_address, std::nullopt);
    // A client that fails: no address, and the rest still filled.
    ::setenv("PELKO_CLIENT_PREFS", "/nonexistent", 1);
    const auto failed = this_machine::read("https://login.example.lan");
    EXPECT_EQ(failed.vpn_address, std::nullopt);
    EXPECT_EQ(failed.name, machine.name);
    fs::remove_all(folder);
}

}  // namespace
