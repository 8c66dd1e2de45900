// The link agent's control socket from both ends: a request line as the
// server answers it (one line of JSON with "ok" first and none of the
// HTML-special characters), and a reply line as the client reads it (a
// result only as a JSON value cut from the line, a refusal only from "ok"
// false or an unreadable reply). The first byte picks the end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "control/control.hpp"
#include "json/read.hpp"
#include "support/check.hpp"

namespace {

namespace control = pelko::link::control;
namespace asio = boost::asio;
using pelko::fuzz::require;

std::shared_ptr<const control::Verbs> verbs() {
    auto table = std::make_shared<control::Verbs>();
    (*table)["status"] = [](std::string) -> asio::awaitable<control::VerbResult> {
        co_return json::Value(nullptr);
    };
    (*table)["devices.permit"] = [](std::string args) -> asio::awaitable<control::VerbResult> {
        auto given = control::text_arguments(args, {"key", "name"});
        if (!given) {
            co_return std::unexpected(control::VerbError(given.error()));
        }
        co_return json::Value(given->find("name")->second);
    };
    return table;
}

asio::awaitable<void> answer(std::string line, std::shared_ptr<const control::Verbs> table,
                             std::shared_ptr<std::string> reply) {
    *reply = co_await control::answer_line(std::move(line), std::move(table), nullptr);
}

void server_side(std::string_view line) {
    static const auto table = verbs();
    asio::io_context io;
    auto reply = std::make_shared<std::string>();
    asio::co_spawn(io, answer(std::string(line), table, reply), asio::detached);
    io.run();
    require(!reply->empty() && reply->back() == '\n' && reply->find('\n') == reply->size() - 1,
            "a reply is one line", *reply);
    require(reply->find_first_of("<>&") == std::string::npos, "a reply escapes <, > and &", *reply);
    auto back = json::parse(std::string_view(*reply).substr(0, reply->size() - 1));
    require(back.has_value() && back->if_object() != nullptr, "a reply is a JSON object", *reply);
    const json::Object& object = *back->if_object();
    require(object.begin() != object.end() && object.begin()->key == "ok", "a reply begins with ok",
            *reply);
}

void client_side(std::string_view line) {
    auto read = control::read_reply(line);
    if (read) {
        auto value = json::parse(*read);
        require(value.has_value(), "a result is one JSON value", *read);
        return;
    }
    if (const auto* refusal = std::get_if<control::Error>(&read.error().what)) {
        if (refusal->code != "failed") {
            require(line.find("false") != std::string_view::npos, "a refusal says ok is false",
                    line);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        server_side(rest);
    } else {
        client_side(rest);
    }
    return 0;
}
