#pragma once

// The release builder's commands in the router: the shell reads their
// arguments, the builder module does the work.

#include <optional>
#include <string>

#include "builder/plan.hpp"
#include "commands.hpp"

namespace pelko_desktop::builder_commands {

// Adds builder_checkout, builder_gates_run, builder_bundle, builder_cancel,
// builder_tools_check, builder_release_files and builder_upload. A remote
// other than the product repository, and an updater public key other than
// the one this application was built with, are for test programs alone.
struct TestSetup {
    std::optional<builder::plan::Source> remote;
    std::optional<std::string> updater_public_key;
};
void add_commands(commands::Router& router, TestSetup setup = {});

// The exit step: cancels the running build step, without waiting for it.
void cancel_at_exit(commands::Context& context);

}  // namespace pelko_desktop::builder_commands
