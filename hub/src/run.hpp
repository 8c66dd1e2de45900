#pragma once

// The modes of pelko-hub and their dispatch: the environment is read into
// one Config before the command words are looked at, so every mode but the
// help texts needs a valid environment; then the words choose serving,
// `migrate`, `health` or an `operator` command.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "start_error.hpp"

namespace hub {

namespace asio = boost::asio;

// What the words after the program name ask for.
struct Command {
    enum class Mode {
        Serve,
        Migrate,
        Health,
        OperatorShow,
        OperatorSet,
        OperatorCreate,
        OperatorTotp,
        OperatorTotpNew,
        OperatorTotpDisable,
        Help,  // --help, or a command's --help: `help` is what to print
    };
    Mode mode;
    std::string username{};
    std::string_view help{};

    friend bool operator==(const Command&, const Command&) = default;
};

// The command the words name, matched exactly; else the usage error, or the
// refusal of a name that begins with "-". Any word after a command's name
// that asks for help ("--help", "-h") asks for that command's help.
std::expected<Command, StartError> classify(const std::vector<std::string>& words);

// The texts of --help, operator --help and each command's --help, printed on
// standard output.
extern const std::string_view help_text;
extern const std::string_view operator_help_text;
extern const std::string_view migrate_help_text;
extern const std::string_view health_help_text;
extern const std::string_view operator_show_help_text;
extern const std::string_view operator_create_help_text;
extern const std::string_view operator_set_help_text;
extern const std::string_view operator_totp_help_text;

// Reads the configuration from `environment`, classifies `words` (the
// arguments after the program name) and carries out the mode. Serving
// spreads its connections over `lanes` (see serve::serve).
asio::awaitable<std::expected<void, StartError>> run(std::vector<std::string> words,
                                                     config::RawEnv environment,
                                                     std::vector<asio::any_io_executor> lanes = {});

// Applies the embedded migrations with whatever login the URL file names.
asio::awaitable<std::expected<void, StartError>> migrate(
    std::shared_ptr<const config::Config> config);

}  // namespace hub
