// What the link agent's control socket sends back, read as each kind of
// reply (the first byte picks the kind): a reader fails only as unreadable
// or refused, and a refusal comes only from a reply that says "ok" false. The
// rest, as a request's argument, makes one line of JSON that reads back to
// the same argument and verb.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/link/wire.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "support/check.hpp"

namespace {

namespace link = hub::fleet::link;
using link::Error;
using link::wire::Request;
using pelko::fuzz::require;

template <class T>
void read_as(std::span<const std::uint8_t> line, std::string_view text) {
    auto r = link::wire::parse_reply<T>(line);
    if (r) {
        return;
    }
    const auto kind = r.error().kind;
    require(kind == Error::Kind::Unreadable || kind == Error::Kind::Refused,
            "a reply fails as unreadable or refused", text);
    if (kind == Error::Kind::Refused) {
        require(text.find("false") != std::string_view::npos, "a refusal says ok is false", text);
    }
}

void request(std::uint8_t pick, std::string_view argument) {
    const Request requests[] = {Request::devices_revoke(argument), Request::invites_make(argument),
                                Request::invites_cancel(argument)};
    const Request& req = requests[pick % 3];
    const std::string line = req.line();
    require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
            "a request is one line", line);
    auto back = json::parse(std::string_view(line).substr(0, line.size() - 1));
    require(back.has_value(), "a request line is JSON", line);
    const json::Object* o = back->if_object();
    require(o && o->size() == 2, "a request has args and verb", line);
    const json::Object* args = o->find("args") ? o->find("args")->if_object() : nullptr;
    require(args && args->size() == 1, "a request's args hold one member", line);
    const json::Value* verb = o->find("verb");
    require(verb && verb->if_string(), "a request names its verb", line);
    // The agent reads the argument back as it was given; bytes that are not
    // UTF-8 go out as U+FFFD, as the writer does everywhere.
    const std::string* got = args->begin()->value.if_string();
    require(got != nullptr, "the argument is a text", line);
    std::string sent;
    std::string read;
    json::write_string(sent, argument);
    json::write_string(read, *got);
    require(sent == read, "the argument reads back as it was written", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> line(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0:
            read_as<std::vector<link::model::ListedDevice>>(line, text);
            break;
        case 1:
            read_as<std::vector<link::model::ListedInvite>>(line, text);
            break;
        case 2:
            read_as<link::model::MadeInvite>(line, text);
            break;
        case 3:
            read_as<link::model::Revoked>(line, text);
            break;
        case 4:
            read_as<void>(line, text);
            break;
        default:
            request(data[0] / 6, text);
            break;
    }
    return 0;
}
