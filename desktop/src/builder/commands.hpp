#pragma once

// The release builder's front-end commands, apart from the shell's
// argument reading: each checks its caller and arguments, claims the job
// slot and runs its work, and answers a JSON value or a BuilderError.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "builder/child.hpp"
#include "builder/error.hpp"
#include "builder/job.hpp"
#include "builder/plan.hpp"
#include "builder/upload.hpp"
#include "json/value.hpp"

namespace pelko_desktop::builder {

// The product repository this builder clones.
inline constexpr std::string_view repository = "https://github.com/pelko-app/pelko.git";

// What the commands need of the application.
struct Host {
    std::shared_ptr<Running> running;
    std::shared_ptr<Bundled> bundled;
    // Sends one "builder-line" event ({"step", "text"}) to the main window.
    std::function<void(json::Value)> emit_line;
    // The application's data folder, when there is one.
    std::function<std::optional<std::filesystem::path>()> data_folder;
    plan::Source remote{std::string(repository), "https"};
    // The updater public key the tool check proves; the one this
    // application was built with unless a test program was built with its own.
    std::optional<std::string> updater_public_key;
};

struct BundleJob {
    std::string commit;
    std::string target;
    std::string version;
};

struct UploadJob {
    std::string target;
    std::string version;
    upload::Upload upload;
};

using Answered = boost::asio::awaitable<std::expected<json::Value, BuilderError>>;

// The clone folder: builds/pelko below the data folder.
std::expected<std::filesystem::path, BuilderError> clone_folder(const Host& host);

Answered checkout(Host host, std::string view, std::string commit);
Answered gates_run(Host host, std::string view, std::string commit);
Answered bundle(Host host, std::string view, BundleJob job);
std::expected<json::Value, BuilderError> cancel(Host& host, std::string_view view);
Answered tools_check(Host host, std::string view);
Answered release_files(Host host, std::string view, std::string target, std::string version);
Answered upload_file(Host host, std::string view, UploadJob job);

}  // namespace pelko_desktop::builder
