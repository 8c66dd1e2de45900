/*
 * Writes a request as one line of JSON and checks the outer frame of a reply before its value is
 * read. A good reply becomes an Envelope, which owns the parsed document and points at the value
 * inside it; anything else becomes an Error. Since a reply can carry a key, the document is wiped
 * by whoever holds it last: the guard in read_envelope or the Envelope's destructor.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "fleet/credentials/secret.hpp"
#include "fleet/vpn/broker/broker.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "text.hpp"

namespace hub::fleet::vpn::broker {

namespace {

// Puts the verb among the request's members in key order: "site" and "name" go out as name, site,
// verb. The pointers refer to the request and the local verb, so they must not outlive this call.
void sorted_members(json::Object& out, const Request& request) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : request.members) {
        members.push_back(&m);
    }
    json::Member verb{"verb", json::Value(request.verb)};
    members.push_back(&verb);
    std::sort(members.begin(), members.end(),
              [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const json::Member* m : members) {
        out.insert(m->key, m->value);
    }
}

}  // namespace

Wiped& Wiped::operator=(Wiped&& other) noexcept {
    // Without this test a self-assignment would wipe the very bytes it should keep.
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

void Wiped::wipe() {
    // The buffer must be cleared while bytes_ still refers to it, before the next line lets go of
    // it.
    credentials::secret::wipe_buffer(bytes_);
    bytes_ = {};
    used_ = 0;
}

// The document must be an object, which read_envelope has checked; the pointer is used here
// without a test.
Envelope::Envelope(json::Value document) : document_(std::move(document)) {
    value_ = document_.if_object()->find("value");
}

Envelope::Envelope(Envelope&& other) noexcept : document_(std::move(other.document_)) {
    // value_ points into document_, so it is looked up again in the new document rather than taken
    // from the other envelope.
    value_ = document_.if_object() != nullptr ? document_.if_object()->find("value") : nullptr;
    other.value_ = nullptr;
}

Envelope::~Envelope() {
    json::wipe(document_);
}

std::expected<Envelope, Error> read_envelope(std::span<const std::uint8_t> bytes) {
    const Error unreadable = Error::of(Error::Kind::BrokerUnreadable);
    auto document =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!document) {
        return std::unexpected(unreadable);
    }
    // Wiped on every way out, the key of a contradictory reply included.
    struct Wipe {
        json::Value& v;
        bool keep = false;
        ~Wipe() {
            if (!keep) {
                json::wipe(v);
            }
        }
    } wipe{*document};
    const json::Object* o = document->if_object();
    if (o == nullptr) {
        return std::unexpected(unreadable);
    }
    // The frame is strict where the records are lenient: an unknown key here makes the reply
    // unreadable.
    for (const json::Member& m : *o) {
        if (m.key != "ok" && m.key != "value" && m.key != "refusal" && m.key != "detail") {
            return std::unexpected(unreadable);
        }
    }
    const json::Value* ok = o->find("ok");
    const json::Value* value = o->find("value");
    const json::Value* refusal = o->find("refusal");
    const json::Value* detail = o->find("detail");
    if (ok == nullptr || ok->if_bool() == nullptr) {
        return std::unexpected(unreadable);
    }
    if (refusal != nullptr && !refusal->is_null() && refusal->if_string() == nullptr) {
        return std::unexpected(unreadable);
    }
    // Unlike value and refusal, a detail of null is not accepted as absent.
    if (detail != nullptr && detail->if_string() == nullptr) {
        return std::unexpected(unreadable);
    }
    // Null counts as absent, so {"ok":true,"value":null} is unreadable, while a real value beside
    // "refusal":null is fine.
    const bool has_value = value != nullptr && !value->is_null();
    const bool has_refusal = refusal != nullptr && !refusal->is_null();
    std::optional<Refusal> code;
    if (has_refusal) {
        code = refusal_of(*refusal->if_string());
        if (!code) {
            return std::unexpected(unreadable);
        }
    }
    if (*ok->if_bool()) {
        if (has_refusal || !has_value) {
            return std::unexpected(unreadable);
        }
        // From here the Envelope does the wiping.
        wipe.keep = true;
        return Envelope(std::move(*document));
    }
    if (has_value || !has_refusal) {
        return std::unexpected(unreadable);
    }
    std::string cleaned =
        detail != nullptr ? text::clean(*detail->if_string(), kDetailLimit) : std::string();
    return std::unexpected(Error::refused(*code, std::move(cleaned)));
}

std::string request_line(const Request& request) {
    json::Object object;
    sorted_members(object, request);
    std::string line = json::write(json::Value(std::move(object)));
    line.push_back('\n');
    return line;
}

}  // namespace hub::fleet::vpn::broker
