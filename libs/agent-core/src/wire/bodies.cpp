/*
 * Reads the enrolment and renewal request bodies and writes their replies as JSON. A request is
 * parsed into a value tree and matched against its fields; the code's text is wiped inside the
 * tree once read, and the tree itself when its guard goes out of scope. Replies hold a token, so
 * they are built in one reserved buffer and handed over as SecretText.
 */
#include "agent_core/wire/bodies.hpp"

#include "agent_core/wire/reader.hpp"
#include "json/write.hpp"

namespace agent_core::wire {

namespace {

// Wipes every text of a body that held a secret, whatever became of it.
struct WipedDocument {
    std::optional<json::Value> value;
    ~WipedDocument() {
        if (value) {
            json::wipe(*value);
        }
    }
};

void add_member(std::string& out, std::string_view key, std::string_view value, bool first) {
    if (!first) {
        out.push_back(',');
    }
    json::write_string(out, key);
    out.push_back(':');
    json::write_string(out, value);
}

}  // namespace

// Wipes the source string whether or not it parsed, so the value is left holding an empty string
// and cannot be read twice.
std::optional<EnrolmentCode> read_code(json::Value& value) {
    std::string* s = value.if_string();
    if (s == nullptr) {
        return std::nullopt;
    }
    auto code = EnrolmentCode::parse(*s);
    wipe_bytes(s->data(), s->capacity());
    s->clear();
    return code;
}

std::optional<EnrolRequest> read_enrol(std::string_view body) {
    WipedDocument doc{reader::document(body)};
    if (!doc.value) {
        return std::nullopt;
    }
    auto fields = reader::record(*doc.value, {{"code"}});
    if (!fields) {
        return std::nullopt;
    }
    // record returns pointers to const, but they point into doc, which is not const, so writing
    // through the cast is well defined.
    auto code = read_code(const_cast<json::Value&>(*(*fields)[0]));
    if (!code) {
        return std::nullopt;
    }
    return EnrolRequest{std::move(*code)};
}

// With no fields listed, an object passes whatever its members are, while an array passes only
// when empty.
bool read_renew(std::string_view body) {
    auto doc = reader::document(body);
    return doc && reader::record(*doc, {});
}

SecretText write(const Enrolled& reply) {
    std::string out;
    // Reserved once: the text holding the token is never moved.
    out.reserve(64 + json::string_bound(reply.device_name.size()) + reply.token.size() * 6 + 64);
    out.push_back('{');
    add_member(out, "device", print_uuid(reply.device), true);
    add_member(out, "deviceName", reply.device_name, false);
    add_member(out, "token", reply.token, false);
    add_member(out, "expiresAt", times::serialize(reply.expires_at), false);
    out.push_back('}');
    return SecretText(std::move(out));
}

SecretText write(const Renewed& reply) {
    std::string out;
    out.reserve(64 + reply.token.size() * 6 + 64);
    out.push_back('{');
    add_member(out, "token", reply.token, true);
    add_member(out, "expiresAt", times::serialize(reply.expires_at), false);
    out.push_back('}');
    return SecretText(std::move(out));
}

}  // namespace agent_core::wire
