// The link's commands: link_status with the agent's path read while it is
// up, link_join with an invite, link_leave; and the error and status words.

#include "commands.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/link.hpp"
#include "paths.hpp"
#include "process_log.hpp"
#include "runners.hpp"
#include "runtime/blocking.hpp"

namespace pelko_desktop::link {
namespace asio = boost::asio;
using commands::Call;
using commands::Context;
using commands::Outcome;

namespace {

constexpr std::string_view target = "pelko_desktop::link";
constexpr std::string_view main_label = "main";
constexpr auto path_limit = std::chrono::seconds(3);
constexpr auto join_limit = std::chrono::seconds(45);
constexpr std::string_view no_answer_text = "the hub did not answer";
constexpr std::string_view no_relay_text = "no relay of the invite answered";
constexpr std::string_view refused_text = "the hub refused this device";

struct Entry {
    std::string_view code, message;
};

constexpr Entry entries[] = {
    {"caller", "only the main window may change this device's link"},
    {"not-carried", "this build of the app does not carry the device link"},
    {"busy", "a join or a leave is already running"},
    {"no-home", "the app could not find your home folder"},
    {"bad-invite", "this is not an invite: it must start with pelko-invite.1."},
    {"no-answer",
     "the hub did not answer: the invite is used, expired or wrong, or the hub is off"},
    {"refused", "the hub refused this device; ask for a new invite"},
    {"no-relay",
     "no relay of the invite answered: it serves only the computer that made it, or this "
     "computer does not reach its relay"},
    {"folder", "the link's folder could not be made or changed"},
    {"failed", "the device link did not finish its work"},
};
static_assert(std::size(entries) == static_cast<std::size_t>(Error::Failed) + 1,
              "one entry for each error, in its order");

Outcome error_outcome(Error e) {
    return Outcome::error(code(e), message(e));
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A port the system picks on 127.0.0.1, its listener closed again.
std::optional<std::uint16_t> choose_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Releases the join-or-leave flag however the job ends, and also when a
// queued job is dropped without running.
struct Release {
    std::shared_ptr<std::atomic<bool>> changing;
    Release(std::shared_ptr<std::atomic<bool>> c) : changing(std::move(c)) {}
    Release(Release&& other) noexcept : changing(std::move(other.changing)) {}
    Release(const Release&) = delete;
    ~Release() {
        if (changing) {
            changing->store(false);
        }
    }
};

json::Value latency_value(double ms) {
    auto number = json::Number::from_text(fmt::format("{}", ms));
    if (!number) {
        return json::Value(nullptr);
    }
    return json::Value(std::move(*number));
}

asio::awaitable<Outcome> status_command(Context& context, Call call) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    const auto data = paths::data();
    if (!data) {
        co_return error_outcome(Error::NoHome);
    }
    const auto folders = LinkFolders::below(*data);
    const DeviceLinkStatus status = snapshot(*context.states->device_link->status);
    const bool joined = is_folder(folders.device);
    std::optional<Path> path;
    if (status.phase == LinkPhase::Up) {
        auto job = [device = folders.device]() -> std::expected<std::optional<Path>, Error> {
            const auto program = carried_agent();
            if (!program) {
                return std::optional<Path>();
            }
            carried::Description d{
                *program, {"ctl", "-state", device.string(), "status"}, environment(), path_limit};
            auto output = carried::run(d);
            if (!output) {
                return std::optional<Path>();
            }
            return link_path(*output);
        };
        std::expected<std::optional<Path>, Error> read = std::unexpected(Error::Failed);
        try {
            read = co_await runtime::blocking(std::move(job));
        } catch (...) {
            read = std::unexpected(Error::Failed);
        }
        if (!read) {
            co_return error_outcome(read.error());
        }
        path = std::move(*read);
    }
    json::Object o;
    o.insert("joined", joined);
    o.insert("state", std::string(word(status.phase)));
    if (status.started_port) {
        o.insert("port", *status.started_port);
    }
    if (status.reason) {
        o.insert("reason", std::string(word(*status.reason)));
    }
    if (path) {
        o.insert("path", path->path);
        o.insert("latencyMs", latency_value(path->latency_ms));
    }
    co_return Outcome::of(json::Value(std::move(o)));
}

std::expected<Joined, Error> join_job(std::shared_ptr<DeviceLink> link, const Wiped& line) {
    const auto program = carried_agent();
    if (!program) {
        return std::unexpected(Error::NotCarried);
    }
    const auto data = paths::data();
    if (!data) {
        return std::unexpected(Error::NoHome);
    }
    const auto folders = LinkFolders::below(*data);
    auto joined = join(*program, folders, line.view(), environment());
    if (!joined) {
        return joined;
    }
    stop(*link);
    if (folders.take_next()) {
        resume(*link, program, folders.device);
        (void)folders.prepare_next();
        return std::unexpected(Error::Folder);
    }
    if (remove_folder(folders.old)) {
        process_log::warn(target, "the device link's folder before the join was not removed");
    }
    start(*link, launch(*program, folders.device, joined->port));
    return joined;
}

void wipe_argument(Call& call, std::string_view key) {
    if (json::Value* v = call.args.find(key)) {
        if (std::string* s = v->if_string()) {
            explicit_bzero(s->data(), s->size());
        }
    }
}

asio::awaitable<Outcome> join_command(Context& context, Call call) {
    std::string text;
    if (auto bad = commands::string_arg(call, "invite", text)) {
        co_return std::move(*bad);
    }
    wipe_argument(call, "invite");
    Wiped held(std::move(text));
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    auto line = invite(held.view());
    if (!line) {
        co_return error_outcome(line.error());
    }
    auto changing = context.states->link_changing;
    if (changing->exchange(true)) {
        co_return error_outcome(Error::Busy);
    }
    auto shared_line = std::make_shared<Wiped>(std::move(*line));
    auto job = [release = Release(changing), link = context.states->device_link, shared_line] {
        return join_job(link, *shared_line);
    };
    std::expected<Joined, Error> result = std::unexpected(Error::Failed);
    try {
        result = co_await runtime::blocking(std::move(job));
    } catch (...) {
        result = std::unexpected(Error::Failed);
    }
    if (!result) {
        process_log::warn(target,
                          fmt::format("this device did not join a hub: {}", code(result.error())));
        co_return error_outcome(result.error());
    }
    process_log::info(target, "this device joined a hub");
    json::Object o;
    o.insert("fingerprint", result->fingerprint);
    o.insert("port", result->port);
    co_return Outcome::of(json::Value(std::move(o)));
}

std::expected<std::monostate, Error> leave_job(std::shared_ptr<DeviceLink> link) {
    const auto data = paths::data();
    if (!data) {
        return std::unexpected(Error::NoHome);
    }
    const auto folders = LinkFolders::below(*data);
    stop(*link);
    for (const auto* path : {&folders.next, &folders.old, &folders.device}) {
        if (remove_folder(*path)) {
            return std::unexpected(Error::Folder);
        }
    }
    return std::monostate{};
}

asio::awaitable<Outcome> leave_command(Context& context, Call call) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    auto changing = context.states->link_changing;
    if (changing->exchange(true)) {
        co_return error_outcome(Error::Busy);
    }
    auto job = [release = Release(changing), link = context.states->device_link] {
        return leave_job(link);
    };
    std::expected<std::monostate, Error> result = std::unexpected(Error::Failed);
    try {
        result = co_await runtime::blocking(std::move(job));
    } catch (...) {
        result = std::unexpected(Error::Failed);
    }
    if (!result) {
        process_log::warn(
            target, fmt::format("this device did not leave its hub: {}", code(result.error())));
        co_return error_outcome(result.error());
    }
    process_log::info(target, "this device left its hub");
    co_return Outcome::of(nullptr);
}

}  // namespace

std::string_view code(Error error) {
    return entries[static_cast<std::size_t>(error)].code;
}

std::string_view message(Error error) {
    return entries[static_cast<std::size_t>(error)].message;
}

json::Value to_json(Error error) {
    json::Object o;
    o.insert("code", std::string(code(error)));
    o.insert("message", std::string(message(error)));
    return json::Value(std::move(o));
}

std::string_view word(LinkPhase phase) {
    switch (phase) {
        case LinkPhase::Stopped:
            return "stopped";
        case LinkPhase::Starting:
            return "starting";
        case LinkPhase::Up:
            return "up";
        case LinkPhase::Down:
            return "down";
    }
    return "stopped";
}

std::string_view word(LinkReason reason) {
    switch (reason) {
        case LinkReason::PortTaken:
            return "port-taken";
        case LinkReason::Ended:
            return "ended";
        case LinkReason::NotCarried:
            return "not-carried";
        case LinkReason::NoPort:
            return "no-port";
    }
    return "ended";
}

std::expected<Joined, Error> join(const fs::path& program, const LinkFolders& folders,
                                  std::string_view invite_line, const Environment& environment) {
    if (folders.prepare_next()) {
        return std::unexpected(Error::Folder);
    }
    auto fail = [&](Error e) -> std::expected<Joined, Error> {
        (void)folders.prepare_next();
        return std::unexpected(e);
    };
    carried::Description d{
        program, {"join", "-state", folders.next.string()}, environment, join_limit};
    auto output = carried::exchange(d, invite_line);
    if (!output) {
        const auto& e = output.error();
        if (e.kind != carried::ExchangeError::Kind::Failed) {
            return fail(Error::Failed);
        }
        const std::string_view err = e.error_output.view();
        if (err.find(no_answer_text) != std::string_view::npos) {
            return fail(Error::NoAnswer);
        }
        if (err.find(refused_text) != std::string_view::npos) {
            return fail(Error::Refused);
        }
        if (err.find(no_relay_text) != std::string_view::npos) {
            return fail(Error::NoRelay);
        }
        return fail(Error::Failed);
    }
    auto print = fingerprint(output->view());
    if (!print) {
        return fail(Error::Failed);
    }
    const auto port = choose_port();
    if (!port) {
        return fail(Error::Failed);
    }
    if (write_port(folders.next, *port)) {
        return fail(Error::Folder);
    }
    return Joined{std::move(*print), *port};
}

void add_commands(commands::Router& router) {
    router.add("link_status", status_command);
    router.add("link_join", join_command);
    router.add("link_leave", leave_command);
}

}  // namespace pelko_desktop::link
