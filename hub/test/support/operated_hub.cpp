/*
 * Starts a hub program against its own migrated database and tears both down again. The
 * constructor only makes a folder; start() writes the settings files there, sets the operator with
 * a first short run, then launches the serving process and learns its port from the log.
 */
#include "support/operated_hub.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/served.hpp"

namespace hub::test_support {

OperatedHub::OperatedHub() {
    std::string pattern = ::testing::TempDir() + "pelko-operated-hub-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. On failure
    // folder_ stays empty, which start() checks.
    if (::mkdtemp(pattern.data()) != nullptr) {
        folder_ = pattern;
    }
}

OperatedHub::~OperatedHub() {
    // The process must be gone before its files are removed, and before db_ is destroyed after
    // this body.
    hub_.reset();
    if (!folder_.empty()) {
        std::filesystem::remove_all(folder_);
    }
}

void OperatedHub::start(const std::string& binary, const std::vector<std::string>& more_env) {
    ASSERT_FALSE(folder_.empty()) << "no folder for the hub's files";
    const std::string url = folder_ + "/url";
    const std::string key = folder_ + "/key";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program reads it.
    std::ofstream(url) << db_.runtime_url() << "\n";
    // Base64 of 32 bytes of 0x2a.
    std::ofstream(key) << "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\n";
    std::vector<std::string> env = {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                                    "PELKO_PERMITTED_NETWORKS=127.0.0.0/8",
                                    "PELKO_KEY_FILE=" + key};
    env.insert(env.end(), more_env.begin(), more_env.end());
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("HUB=" + binary);
    auto set = run_program("/bin/sh",
                           {"-c", std::string("printf '%s\\n' '") + operator_password +
                                      "' | \"$HUB\" operator set op"},
                           env, std::chrono::seconds(40));
    ASSERT_EQ(set.status, 0) << set.err;
    hub_ = std::make_unique<Running>(binary, std::vector<std::string>{}, env);
    auto started = hub_->wait_for_line(
        [](const std::string& line) { return message_of(line) == "hub started"; }, start_limit);
    // The right-hand side runs only on failure: it waits for the hub, killing it after stop_limit,
    // to show its standard error.
    ASSERT_TRUE(started) << hub_->wait(stop_limit).err;
    const auto v = boost::json::parse(*started);
    const std::string listen(v.at("fields").at("listen").as_string());
    port_ = std::stoi(listen.substr(listen.rfind(':') + 1));
}

void OperatedHub::expect_stops() {
    ASSERT_TRUE(hub_);
    hub_->signal(SIGTERM);
    EXPECT_EQ(hub_->wait(stop_limit).status, 0);
}

}  // namespace hub::test_support
