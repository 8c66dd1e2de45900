// The agent's entry and its ctl form.

#include "run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "control/control.hpp"
#include "device_form.hpp"
#include "encoding/text.hpp"
#include "flags.hpp"
#include "hub_form.hpp"
#include "json/read.hpp"
#include "statedir/statedir.hpp"

namespace pelko::link::program {

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool asks_usage(std::string_view word) {
    return word == "help" || word == "-h" || word == "-help" || word == "--help";
}

// A word typed where a form belongs, as the error shows it.
constexpr std::size_t shown_word_limit = 100;

}  // namespace

FormError wrong_use() {
    return FormError{true, "wrong use"};
}

std::expected<void, FormError> run_ctl(std::vector<std::string> args, const Streams& streams) {
    FlagSet flags = state_flags("ctl");
    auto positional = flags.parse(args);
    if (!positional || flags.text_of("state").empty() || positional->empty() ||
        positional->size() > 2) {
        return std::unexpected(wrong_use());
    }
    json::Value arguments(nullptr);
    if (positional->size() == 2) {
        auto parsed = json::parse((*positional)[1]);
        if (!parsed) {
            return std::unexpected(wrong_use());
        }
        arguments = std::move(*parsed);
    }
    auto deadline = std::chrono::steady_clock::now() + ctl_limit;
    auto connection = statedir::dial(flags.text_of("state"), "control.sock", ctl_limit);
    if (!connection) {
        return std::unexpected(FormError{
            false, "no pelko-link runs on this state directory: " + connection.error().text});
    }
    auto result = control::call(connection->get(), (*positional)[0], arguments, deadline);
    if (!result) {
        return std::unexpected(FormError{false, result.error().text()});
    }
    write_all(streams.out, *result + "\n");
    return {};
}

const std::map<std::string, Form, std::less<>>& forms() {
    static const std::map<std::string, Form, std::less<>> table = {
        {"ctl", run_ctl},
        {"device", run_device},
        {"hub", run_hub},
        {"join", run_join},
    };
    return table;
}

int run(const std::vector<std::string>& args, const Streams& streams) {
    const auto& table = forms();
    auto form = args.empty() ? table.end() : table.find(args[0]);
    if (form == table.end()) {
        // The word that names no form, before the usage; none for a line
        // that only asks for the usage.
        if (!args.empty() && !asks_usage(args[0])) {
            write_all(streams.err, fmt::format("pelko-link: unknown {} {}\n",
                                               args[0].starts_with("-") ? "option" : "command",
                                               encoding::text::clean(args[0], shown_word_limit)));
        }
        write_all(streams.err, std::string(usage) + "\n");
        return 2;
    }
    auto ended = form->second(std::vector<std::string>(args.begin() + 1, args.end()), streams);
    if (ended) {
        return 0;
    }
    if (ended.error().wrong_use) {
        write_all(streams.err, std::string(usage) + "\n");
        return 2;
    }
    write_all(streams.err, "pelko-link: " + ended.error().text + "\n");
    return 1;
}

}  // namespace pelko::link::program
