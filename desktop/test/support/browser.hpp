/*
 * Writes a small shell script that stands in for a browser and reads back what it was called with.
 * The constructor puts the script in a folder named by process id and registers it through the
 * environment and, where possible, the XDG folders; the destructor takes all of this away. Between
 * the two, a file is the only link: the script appends to it from other processes, and opened()
 * and until_opened() read it afresh on each call.
 */
#pragma once

// The system browser of the desktop tests: a recorder of the addresses
// xdg-open hands it, one a line.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelko_test {

// The system browser as a recorder of the addresses it is given, one a
// line: xdg-open on a display asks the handler of http addresses before
// BROWSER, and both name it. Made before the desktop starts.
struct Browser {
    Browser() {
        std::filesystem::create_directories(folder);
        // The address is an argument to printf, not its format, so an escape such as %20 is
        // recorded as it stands.
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << record.string()
                                << "\n";
        std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* data = std::getenv("XDG_DATA_HOME");
        // Without both folders set, no handler is written and BROWSER alone names the script.
        if (config != nullptr && data != nullptr) {
            std::filesystem::create_directories(config);
            std::filesystem::create_directories(std::filesystem::path(data) / "applications");
            mimeapps = std::filesystem::path(config) / "mimeapps.list";
            entry = std::filesystem::path(data) / "applications" / "pelko-recorder.desktop";
            std::ofstream(*mimeapps)
                << "[Default Applications]\nx-scheme-handler/http=pelko-recorder.desktop\n"
                   "x-scheme-handler/https=pelko-recorder.desktop\n";
            std::ofstream(*entry) << "[Desktop Entry]\nType=Application\nName=Recorder\nExec="
                                  << recorder.string() << " %u\n";
        }
        ::setenv("BROWSER", recorder.c_str(), 1);
    }
    ~Browser() {
        ::unsetenv("BROWSER");
        std::error_code ec;
        // Empty when the constructor wrote no handler files, so nothing is removed then.
        for (const auto& made : {mimeapps, entry}) {
            if (made) {
                std::filesystem::remove(*made, ec);
            }
        }
        std::filesystem::remove_all(folder, ec);
    }
    // A copy's destructor would remove the files the first object still uses.
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        // Before the first address the file does not exist; the loop then reads nothing and the
        // result is empty.
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Polls until a whole line equals the address; a limit of zero gives false without reading.
    bool until_opened(const std::string& address, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto lines = opened();
            if (std::find(lines.begin(), lines.end(), address) != lines.end()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Declared before the two paths built from it, since members are initialised in this order.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("pelko-desktop-browser-" + std::to_string(::getpid()));
    std::filesystem::path recorder = folder / "browser";
    std::filesystem::path record = folder / "opened";
    std::optional<std::filesystem::path> mimeapps, entry;
};

}  // namespace pelko_test
