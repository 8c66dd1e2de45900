// install, update, remove, start, stop, status and account.

#include "commands.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "json/write.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "records.hpp"
#include "relay_address.hpp"
#include "service.hpp"
#include "supervisor.hpp"
#include "vault_key.hpp"

namespace pelko::local_hub {

namespace {

// How long the hub's operator command may take.
constexpr auto account_limit = std::chrono::seconds(50);
// How often a port is chosen again when it is the hub's own.
constexpr int port_attempts = 8;
// The most the account input may be: a password, a secret and a code.
constexpr std::size_t account_input_limit = 4096;

const char not_ready[] = "the hub is not ready; start it and wait until it is ready";

void print(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Result<void> check_tree(const std::string& tree) {
    if (tree.empty() || tree.front() != '/') {
        return fail("the server tree must be an absolute path");
    }
    for (const char* program : {"bin/postgres", "bin/initdb"}) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(tree) / program, ec)) {
            return fail("the server tree " + tree + " has no " + program);
        }
    }
    return {};
}

// A free loopback port, chosen once at the first install.
Result<std::uint16_t> choose_port(std::string_view what) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return fail("no loopback port is free for " + std::string(what));
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The own relay's port, for a hub whose link has no relay named: once,
// other than the hub's.
Result<void> choose_own_relay(Settings& settings) {
    if (settings.relay || settings.own_relay_port != 0) {
        return {};
    }
    for (int i = 0; i < port_attempts; ++i) {
        auto port = choose_port("the link's relay");
        if (!port) {
            return std::unexpected(port.error());
        }
        if (*port != settings.port) {
            settings.own_relay_port = *port;
            return {};
        }
    }
    return fail("no loopback port is free for the link's relay");
}

Result<std::optional<Settings>> read_settings(const HubFolder& folder) {
    auto text = read_private(folder.settings());
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return std::optional<Settings>();
    }
    auto settings = settings_from(**text);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    return std::optional<Settings>(std::move(*settings));
}

bool installed(const HubFolder& folder) {
    return present(folder.installed()) && present(folder.programs());
}

Result<std::optional<State>> recorded_state(const HubFolder& folder) {
    auto text = read_private(folder.state());
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return std::optional<State>();
    }
    auto state = state_from(**text);
    if (!state) {
        return std::unexpected(state.error());
    }
    return std::optional<State>(std::move(*state));
}

Result<void> write_unit(const Context& context) {
    std::error_code ec;
    fs::create_directories(context.unit_file.parent_path(), ec);
    if (ec) {
        return fail("the folder of the service unit could not be made: " + ec.message());
    }
    std::vector<std::string> command{(context.folder.programs() / "pelko-local-hub").string()};
    const auto args = run_arguments(context.folder, context.socket_folder_given);
    command.insert(command.end(), args.begin(), args.end());
    const std::string text = unit_text(command);
    const auto temporary = context.unit_file.string() + ".next";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            return fail("the service unit could not be written");
        }
    }
    fs::rename(temporary, context.unit_file, ec);
    if (ec) {
        return fail("the service unit could not be written: " + ec.message());
    }
    return {};
}

std::vector<std::string> run_command(const Context& context) {
    std::vector<std::string> command{(context.folder.programs() / "pelko-local-hub").string()};
    const auto args = run_arguments(context.folder, context.socket_folder_given);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Starts the installed hub, or restarts it when it runs.
Result<void> start_service(const Context& context, bool restart) {
    if (auto manager = UserManager::find()) {
        if (auto done = manager->enable(); !done) {
            return done;
        }
        if (auto done = manager->reload(); !done) {
            return done;
        }
        return restart ? manager->restart() : manager->start();
    }
    if (restart) {
        if (auto stopped = stop_running(context.folder); !stopped) {
            return stopped;
        }
    }
    return start_detached(context.folder, run_command(context));
}

Result<void> stop_service(const Context& context) {
    if (auto manager = UserManager::find()) {
        if (auto done = manager->stop(); !done) {
            return done;
        }
    }
    // A supervisor started without the manager is stopped by its signal.
    return stop_running(context.folder);
}

// Whether a hub was running when its programs were replaced, and whether the
// user manager serves it.
struct Replaced {
    bool running = false;
    bool manager = false;
};

// Puts the carried programs in place of the installed ones: a hub running
// without the user manager is stopped first (the manager restarts its own),
// then the programs are copied, recorded and the unit written.
Result<Replaced> replace_programs(const Context& context, const std::filesystem::path& carried) {
    const auto& folder = context.folder;
    Replaced r;
    r.manager = UserManager::find().has_value();
    r.running = run_lock_holder(folder).has_value();
    if (r.running && !r.manager) {
        if (auto stopped = stop_running(folder); !stopped) {
            return std::unexpected(stopped.error());
        }
    }
    auto copied = install_programs(folder, carried);
    if (!copied) {
        return std::unexpected(copied.error());
    }
    if (auto written = write_private(folder.installed(), json::write(to_json(*copied))); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = write_unit(context); !written) {
        return std::unexpected(written.error());
    }
    return r;
}

Result<void> install(const Command& command, const Context& context) {
    const auto& folder = context.folder;
    constexpr std::string_view no_tree =
        "the hub has no server tree yet: give the PostgreSQL server tree with --tree TREE";
    if (!command.tree.empty()) {
        if (auto ok = check_tree(command.tree); !ok) {
            return ok;
        }
    } else if (!present(folder.settings())) {
        return fail(std::string(no_tree));
    }
    if (command.relay && !valid_relay(*command.relay)) {
        return fail("the relay must be a host name or address, with a port or without");
    }
    auto carried = carried_folder();
    if (!carried) {
        return std::unexpected(carried.error());
    }
    if (auto ok = carried_programs(*carried); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto made = make_private_folder(folder.root); !made) {
        return made;
    }
    auto lock = ChangeLock::take(folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto previous = read_settings(folder);
    if (!previous) {
        return std::unexpected(previous.error());
    }
    Settings settings;
    settings.tree = command.tree;
    if (settings.tree.empty()) {
        if (!*previous) {
            return fail(std::string(no_tree));
        }
        settings.tree = (*previous)->tree;
        if (auto ok = check_tree(settings.tree); !ok) {
            return ok;
        }
    }
    if (*previous) {
        settings.port = (*previous)->port;
        settings.relay = (*previous)->relay;
        settings.own_relay_port = (*previous)->own_relay_port;
    } else {
        auto port = choose_port("the hub");
        if (!port) {
            return std::unexpected(port.error());
        }
        settings.port = *port;
        const std::string relay_default = PELKO_LINK_RELAY_DEFAULT;
        if (!relay_default.empty()) {
            settings.relay = relay_default;
        }
    }
    if (command.relay) {
        settings.relay = command.relay;
    }
    if (auto chosen = choose_own_relay(settings); !chosen) {
        return chosen;
    }
    // A relay of this computer's that nothing serves yet the supervisor
    // runs itself, as this user: on a port this user cannot listen on it
    // would never run.
    if (command.relay && on_this_computer(*command.relay) && present(*carried / relay_program)) {
        const std::string listen = with_port(*command.relay);
        if (!answers(listen, relay_probe_limit)) {
            if (auto failure = listen_failure(listen)) {
                return fail("the relay " + listen +
                            " is on this computer, where the hub would run it, but this user "
                            "cannot listen there (" +
                            *failure + "): give a port it can listen on with --relay " +
                            host_of(*command.relay) + ":PORT");
            }
        }
    }
    // The link keeps the relay of its first start and refuses another, so
    // that its devices are not left behind. Off a loopback relay it has none
    // elsewhere to leave: the new relay replaces that one.
    std::string before;
    if (*previous) {
        before = relay_of(**previous);
        settings.replace_relay = relay_of(settings) == before
                                     ? (*previous)->replace_relay
                                     : !before.empty() && loopback_relay(before);
    }
    if (auto written = write_private(folder.settings(), json::write(to_json(settings))); !written) {
        return written;
    }
    // A new key only for a new cluster: one beside an existing cluster
    // would leave its sealed secrets unreadable.
    if (!present(folder.vault_key()) && !present(folder.data() / "PG_VERSION")) {
        if (auto made = make_vault_key(folder.vault_key()); !made) {
            return made;
        }
    }
    // Where the link goes, for the person who typed the relay, told once
    // the hub starts: a relay of this computer's that nothing serves yet the
    // hub runs itself. A move between two relays others reach is the link's
    // to refuse (its relay verbs make it), and nothing is said of one.
    std::string said;
    if (command.relay && (before.empty() || before == *command.relay || loopback_relay(before))) {
        const std::string& relay = *command.relay;
        const bool served = on_this_computer(relay) && present(*carried / relay_program) &&
                            !answers(with_port(relay), relay_probe_limit);
        said = "The link's relay is now " + (served ? with_port(relay) : relay) +
               (served ? ", which the hub runs on this computer" : std::string()) +
               ": invites made from now on serve the devices that reach it.";
    }
    auto replaced = replace_programs(context, *carried);
    if (!replaced) {
        return std::unexpected(replaced.error());
    }
    if (auto started = start_service(context, replaced->running && replaced->manager); !started) {
        return started;
    }
    // Where the hub is and, for a new hub, the account to make next, with
    // the installed launcher that the desktop and the service run.
    const std::string launcher = launcher_command(folder);
    const std::string hub = "http://127.0.0.1:" + std::to_string(settings.port);
    print("The hub is installed and listens on " + hub + " once it is ready (" + launcher +
          " status says when).");
    if (!said.empty()) {
        print(said);
    }
    if (!*previous) {
        print("Next, the operator account: " + launcher +
              " account totp-new NAME prints a TOTP secret and its otpauth:// URI for an "
              "authenticator app; then " +
              launcher +
              " account create NAME reads three lines from a pipe: the password, that secret and "
              "the code the app shows now.");
    }
    return {};
}

Result<void> update(const Command& command, const Context& context) {
    const auto& folder = context.folder;
    if (auto ok = check_tree(command.tree); !ok) {
        return ok;
    }
    auto carried = carried_folder();
    if (!carried) {
        return std::unexpected(carried.error());
    }
    auto carried_set = carried_programs(*carried);
    if (!carried_set) {
        return std::unexpected(carried_set.error());
    }
    const auto unchanged = [](std::string_view reason) {
        print(R"({"updated":false})");
        std::fprintf(stderr, "pelko-local-hub: not updated: %.*s\n",
                     static_cast<int>(reason.size()), reason.data());
        return Result<void>();
    };
    if (!installed(folder)) {
        return unchanged("the hub is not installed");
    }
    auto lock = ChangeLock::take(folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto text = read_private(folder.installed());
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return unchanged("the hub is not installed");
    }
    auto present = installed_from(**text);
    if (!present) {
        return unchanged("the installed programs' record is damaged");
    }
    const auto decision = decide_update(*carried_set, *present);
    if (!decision) {
        return unchanged("the installed programs' version cannot be read");
    }
    if (*decision == UpdateDecision::Older) {
        print(R"({"updated":false,"older":true})");
        return {};
    }
    if (*decision == UpdateDecision::Same) {
        print(R"({"updated":false})");
        return {};
    }
    auto settings = read_settings(folder);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    if (!*settings) {
        return unchanged("the hub's settings are missing");
    }
    (*settings)->tree = command.tree;
    // A hub installed before its link had a relay of its own gets one now.
    if (auto chosen = choose_own_relay(**settings); !chosen) {
        return chosen;
    }
    if (auto written = write_private(folder.settings(), json::write(to_json(**settings)));
        !written) {
        return written;
    }
    auto replaced = replace_programs(context, *carried);
    if (!replaced) {
        return std::unexpected(replaced.error());
    }
    if (replaced->running) {
        if (auto started = start_service(context, replaced->manager); !started) {
            return started;
        }
    }
    print(R"({"updated":true})");
    return {};
}

Result<void> remove(const Context& context) {
    const auto& folder = context.folder;
    if (!present(folder.root)) {
        return {};
    }
    auto lock = ChangeLock::take(folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (auto manager = UserManager::find()) {
        if (auto done = manager->stop(); !done) {
            return done;
        }
        if (auto stopped = stop_running(folder); !stopped) {
            return stopped;
        }
        if (auto done = manager->disable(); !done) {
            return done;
        }
        std::error_code ec;
        fs::remove(context.unit_file, ec);
        if (auto done = manager->reload(); !done) {
            return done;
        }
    } else if (auto stopped = stop_running(folder); !stopped) {
        return stopped;
    }
    std::error_code ec;
    fs::remove(context.unit_file, ec);
    // The database, the key and the settings stay.
    fs::remove(folder.installed(), ec);
    fs::remove(folder.state(), ec);
    fs::remove_all(folder.programs(), ec);
    fs::remove_all(folder.programs_next(), ec);
    if (ec) {
        return fail("the hub's programs could not be removed: " + ec.message());
    }
    return {};
}

Result<void> start(const Context& context) {
    if (!installed(context.folder)) {
        return fail("the hub is not installed");
    }
    auto lock = ChangeLock::take(context.folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // Asked again: a remove may have held the lock while this start waited.
    if (!installed(context.folder)) {
        return fail("the hub is not installed");
    }
    if (run_lock_holder(context.folder)) {
        // One that waits in "blocked" tries again.
        wake_blocked(context.folder);
        return {};
    }
    return start_service(context, false);
}

Result<void> stop(const Context& context) {
    if (!present(context.folder.root)) {
        return {};
    }
    auto lock = ChangeLock::take(context.folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return stop_service(context);
}

// Whether a supervisor runs, and the state as it stands.
struct Standing {
    bool running = false;
    Result<std::optional<State>> state;
};

Standing standing(const HubFolder& folder) {
    const bool running = run_lock_holder(folder).has_value();
    // Asked before the record is read: once it holds, the record is the
    // running supervisor's own.
    const bool recorded = running && run_state_recorded(folder);
    auto state = recorded_state(folder);
    if (running && !recorded) {
        // The record is the last run's (an unclean end leaves it saying
        // "ready"); the supervisor that runs now has yet to record its start.
        state = std::optional<State>(State{.kind = StateKind::Starting});
    } else if (state && *state && !running) {
        // A state left by a supervisor that no longer runs is history.
        **state = State{.kind = StateKind::Stopped};
    }
    return {running, std::move(state)};
}

Result<void> status(const Context& context) {
    json::Object o;
    const auto now = standing(context.folder);
    o.insert("installed", installed(context.folder));
    o.insert("running", now.running);
    if (now.state && *now.state) {
        for (auto& member : to_json(**now.state)) {
            o.insert(member.key, std::move(member.value));
        }
    }
    print(json::write(o));
    return {};
}

// Reads the account input, at most account_input_limit bytes.
Result<std::string> read_input() {
    std::string input;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        volatile char* p = buffer;
        for (ssize_t i = 0; i < n; ++i) {
            p[i] = 0;
        }
        if (input.size() > account_input_limit) {
            wipe(input);
            return fail("the account input is too long");
        }
    }
    return input;
}

Result<std::string> operator_command(const Context& context, std::vector<std::string> args,
                                     const std::string& input) {
    Environment env = clean_environment();
    env.emplace_back("PELKO_DATABASE_URL_FILE", context.folder.hub_url().string());
    env.emplace_back("PELKO_KEY_FILE", context.folder.vault_key().string());
    args.insert(args.begin(), "operator");
    auto ran =
        capture(Program{(context.folder.programs() / "pelko-hub").string(), std::move(args), env},
                input, account_limit);
    if (!ran) {
        return std::unexpected(ran.error());
    }
    // The hub's own words may quote what it was given.
    wipe(ran->errors);
    if (!ran->exit.exited || ran->exit.code != 0) {
        wipe(ran->output);
        const bool coded = ran->exit.exited;
        return fail("the hub refused the account command (exit code " +
                        (coded ? std::to_string(ran->exit.code) : std::string("none")) + ")",
                    coded ? ran->exit.code : 1);
    }
    return std::move(ran->output);
}

Result<void> account(const Command& command, const Context& context) {
    if (command.verb != Verb::AccountStatus && !valid_name(command.name)) {
        return fail(
            "the name must be 1 to 64 letters, digits, dots, underscores or hyphens, beginning "
            "with a letter or a digit");
    }
    const auto now = standing(context.folder);
    if (!now.running || !now.state || !*now.state || (*now.state)->kind != StateKind::Ready) {
        return fail(not_ready);
    }
    std::string input;
    if (command.verb == Verb::AccountCreate) {
        auto read = read_input();
        if (!read) {
            return std::unexpected(read.error());
        }
        input = std::move(*read);
    }
    Result<std::string> output;
    switch (command.verb) {
        case Verb::AccountStatus:
            output = operator_command(context, {"show"}, "");
            break;
        case Verb::AccountTotpNew:
            output = operator_command(context, {"totp", command.name, "--new"}, "");
            break;
        default:
            output = operator_command(context, {"create", command.name}, input);
            wipe(input);
            // The account as it is now, as one JSON line.
            if (output) {
                wipe(*output);
                output = operator_command(context, {"show"}, "");
            }
            break;
    }
    if (!output) {
        return std::unexpected(output.error());
    }
    print(first_line(*output));
    wipe(*output);
    return {};
}

}  // namespace

Result<void> execute(const Command& command, const Context& context) {
    switch (command.verb) {
        case Verb::Install:
            return install(command, context);
        case Verb::Update:
            return update(command, context);
        case Verb::Remove:
            return remove(context);
        case Verb::Start:
            return start(context);
        case Verb::Stop:
            return stop(context);
        case Verb::Status:
            return status(context);
        case Verb::Run:
            return run_service(context.folder);
        default:
            return account(command, context);
    }
}

}  // namespace pelko::local_hub
