/*
 * Runs a scripted SSH server in Python inside a network namespace host and lets a test wait on its
 * log. The constructor puts the host key, and the authorized keys and answer table if given, into
 * a scratch folder, starts the server with their paths and returns only after the log says that it
 * listens. The folder stays the link between the two: the table can be replaced there while the
 * server runs, and the log is read back from it.
 */
#include "testing/scripted_sshd.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace pelko::testing {

namespace {

[[noreturn]] void fail(const std::string& message) {
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

std::string read_file(const std::string& path) {
    // A file that is not there yet reads as empty, so the log can be polled before it has been
    // made.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ScriptedSshd::ScriptedSshd(std::string scenario, std::vector<std::string> authorized_keys)
    : ScriptedSshd(std::move(scenario), std::move(authorized_keys), {}) {}

ScriptedSshd ScriptedSshd::table(const std::string& answers) {
    return ScriptedSshd("table", {}, answers);
}

ScriptedSshd::ScriptedSshd(std::string scenario, std::vector<std::string> authorized_keys,
                           std::string table) {
    char pattern[] = "/tmp/pelko-scripted-sshd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fail("no scratch folder for the scripted server");
    }
    dir_ = pattern;
    const auto made = run_command("ssh-keygen -q -N '' -t ecdsa -f " + path("host_key"));
    if (made.status != 0) {
        fail("ssh-keygen failed: " + made.output);
    }
    std::string authorized;
    // The leading space belongs to the argument, so that without keys the command line has one
    // word fewer.
    if (!authorized_keys.empty()) {
        std::string lines;
        for (const auto& line : authorized_keys) {
            lines += line + "\n";
        }
        std::ofstream(path("authorized_keys"), std::ios::binary) << lines;
        authorized = " " + path("authorized_keys");
    }
    std::string environment;
    if (!table.empty()) {
        std::ofstream(path("table.json"), std::ios::binary) << table;
        environment = "export SCRIPTED_TABLE=" + path("table.json") + "; ";
    }
    host_.spawn(fmt::format(
        "{}exec /usr/bin/python3 {}/libs/testing/scripts/scripted_sshd.py {} {} {} {}{} "
        ">{} 2>&1",
        environment, PELKO_SOURCE_DIR, scenario, host_.address(), port(), path("host_key"),
        authorized, path("log")));
    if (!wait_for_log("listening")) {
        fail("the scripted server did not start: " + log());
    }
}

ScriptedSshd::~ScriptedSshd() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Only a server started with a non-empty table was told of this path, through SCRIPTED_TABLE.
void ScriptedSshd::set_table(const std::string& answers) const {
    // Written aside and renamed, so that the server never reads half of it.
    std::ofstream(path("table.json.new"), std::ios::binary) << answers;
    std::filesystem::rename(path("table.json.new"), path("table.json"));
}

std::string ScriptedSshd::host_key_line() const {
    return read_file(path("host_key.pub"));
}

std::string ScriptedSshd::log() const {
    return read_file(path("log"));
}

bool ScriptedSshd::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The whole log is searched each time, so text from before the call counts too, and a
        // limit of zero still gets one look.
        if (log().find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        // The server writes its log itself; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace pelko::testing
