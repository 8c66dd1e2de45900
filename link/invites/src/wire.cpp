// The JSON lines of the enrolment exchange and of the notices.

#include "invites/wire.hpp"

#include "devices/devices.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace pelko::link::invites {

namespace {

std::optional<json::Object> object_of(std::string_view line) {
    auto v = json::parse(line);
    if (!v || v->if_object() == nullptr) {
        return std::nullopt;
    }
    return std::move(*v->if_object());
}

}  // namespace

std::string EnrolRequest::line() const {
    json::Object o;
    o.insert("key", key.text());
    return json::write(json::Value(std::move(o))) + "\n";
}

std::optional<EnrolRequest> EnrolRequest::parse(std::string_view line) {
    auto o = object_of(line);
    if (!o) {
        return std::nullopt;
    }
    const json::Value* key = o->find("key");
    if (key == nullptr || key->if_string() == nullptr) {
        return std::nullopt;
    }
    auto k = tunnel::DeviceKey::parse(*key->if_string());
    if (!k) {
        return std::nullopt;
    }
    return EnrolRequest{*k};
}

std::string EnrolReply::line() const {
    json::Object o;
    o.insert("ok", ok);
    if (expires != std::chrono::system_clock::time_point{}) {
        o.insert("expires", devices::time_text(expires));
    }
    if (!code.empty()) {
        o.insert("code", code);
    }
    return json::write(json::Value(std::move(o))) + "\n";
}

std::optional<EnrolReply> EnrolReply::parse(std::string_view line) {
    auto o = object_of(line);
    if (!o) {
        return std::nullopt;
    }
    EnrolReply r;
    const json::Value* ok = o->find("ok");
    if (ok == nullptr || ok->if_bool() == nullptr) {
        return std::nullopt;
    }
    r.ok = *ok->if_bool();
    if (const json::Value* at = o->find("expires"); at != nullptr && !at->is_null()) {
        if (at->if_string() == nullptr) {
            return std::nullopt;
        }
        auto t = devices::parse_time(*at->if_string());
        if (!t) {
            return std::nullopt;
        }
        r.expires = *t;
    }
    if (const json::Value* code = o->find("code"); code != nullptr && !code->is_null()) {
        if (code->if_string() == nullptr) {
            return std::nullopt;
        }
        r.code = *code->if_string();
    }
    return r;
}

std::string Notice::line() const {
    json::Object o;
    if (!next_hub.is_zero()) {
        o.insert("nextHub", next_hub.reveal());
    }
    return json::write(json::Value(std::move(o))) + "\n";
}

std::optional<Notice> Notice::parse(std::string_view line) {
    auto o = object_of(line);
    if (!o) {
        return std::nullopt;
    }
    Notice n;
    if (const json::Value* next = o->find("nextHub"); next != nullptr && !next->is_null()) {
        if (next->if_string() == nullptr) {
            return std::nullopt;
        }
        n.next_hub = tunnel::Address(*next->if_string());
    }
    return n;
}

}  // namespace pelko::link::invites
