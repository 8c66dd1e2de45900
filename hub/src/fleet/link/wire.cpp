/*
 * Turns a request into one line of JSON and a reply line into a typed result. Writing looks up the
 * verb's wire word and argument key and puts the line together by hand. Reading goes in stages:
 * the bytes become a JSON value, the envelope is checked, and its result goes to the record reader
 * for the type asked for. A stage that fails gives an empty optional, which parse turns into one
 * Unreadable error, so the caller cannot tell which stage failed. The stages pass pointers into
 * the parsed value, which parse keeps alive until it returns.
 */
#include "fleet/link/wire.hpp"

#include <optional>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace hub::fleet::link::wire {

namespace {

using model::ListedDevice;
using model::ListedInvite;
using model::MadeInvite;
using model::Revoked;

// Both views point at string literals, so they stay valid after verb_of returns.
struct Verbs {
    std::string_view word;
    std::string_view argument;  // the key of "args", or empty for none
};

Verbs verb_of(Request::Verb v) {
    using V = Request::Verb;
    switch (v) {
        case V::DevicesList:
            return {"devices.list", {}};
        case V::DevicesRevoke:
            return {"devices.revoke", "key"};
        case V::InvitesMake:
            return {"invites.make", "name"};
        case V::InvitesList:
            return {"invites.list", {}};
        case V::InvitesCancel:
            return {"invites.cancel", "id"};
    }
    // Reached only when the value matches no enumerator; the fallback is a verb without an
    // argument.
    return {"devices.list", {}};
}

// Wipes whatever the reader made of the reply when it goes: an invite's text
// must not outlive the call, on the failure paths as on success.
struct Wiped {
    json::Value value;
    ~Wiped() { json::wipe(value); }
};

std::unexpected<Error> unreadable() {
    return std::unexpected(Error::of(Error::Kind::Unreadable));
}

// A member's value; absent and null are the same.
const json::Value* member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v && !v->is_null() ? v : nullptr;
}

// Null when the member is absent, null or not a string, so a required member of the wrong type
// fails the same test as a missing one. The pointer borrows from the object.
const std::string* text(const json::Object& o, std::string_view key) {
    const json::Value* v = member(o, key);
    return v ? v->if_string() : nullptr;
}

std::optional<std::int64_t> integer(const json::Object& o, std::string_view key) {
    const json::Value* v = member(o, key);
    const json::Number* n = v ? v->if_number() : nullptr;
    return n ? n->to_int64() : std::nullopt;
}

std::optional<model::Instant> instant(const json::Object& o, std::string_view key) {
    const std::string* s = text(o, key);
    return s ? scalars::read_stored_date_time(*s) : std::nullopt;
}

// The record readers: the members the hub reads, others ignored; a missing
// required member or a wrong type spoils the record.
template <class T>
std::optional<T> record(const json::Value& v);

template <>
std::optional<ListedDevice> record(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (!o) {
        return std::nullopt;
    }
    const std::string* key = text(*o, "key");
    const std::string* fingerprint = text(*o, "fingerprint");
    const std::string* name = text(*o, "name");
    const std::string* address = text(*o, "address");
    auto expires = instant(*o, "expires");
    auto streams = integer(*o, "streams");
    const std::string* path = text(*o, "path");
    if (!key || !fingerprint || !name || !address || !expires || !streams || !path) {
        return std::nullopt;
    }
    // Up to here the address and the path only had to be strings; they must also parse, or the
    // whole record is spoiled.
    auto ip = scalars::parse_ip(*address);
    auto link_path = model::link_path_of(*path);
    if (!ip || !link_path) {
        return std::nullopt;
    }
    ListedDevice d{*key, *fingerprint, *name, *ip, *expires, *streams, *link_path, std::nullopt};
    // The one optional member here. Absent or null leaves it empty, but a relay of another type
    // spoils the record. This uses member() and not text(), because text() would give null in both
    // cases.
    if (const json::Value* relay = member(*o, "relay")) {
        const std::string* r = relay->if_string();
        if (!r) {
            return std::nullopt;
        }
        d.relay = *r;
    }
    return d;
}

template <>
std::optional<ListedInvite> record(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (!o) {
        return std::nullopt;
    }
    const std::string* id = text(*o, "id");
    const std::string* name = text(*o, "name");
    auto expires = instant(*o, "expires");
    if (!id || !name || !expires) {
        return std::nullopt;
    }
    return ListedInvite{*id, *name, *expires};
}

template <>
std::optional<MadeInvite> record(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (!o) {
        return std::nullopt;
    }
    const std::string* invite = text(*o, "invite");
    auto expires = instant(*o, "expires");
    if (!invite || !expires) {
        return std::nullopt;
    }
    // The reply's own copy of the text stays in the parsed value, where Wiped clears it.
    return MadeInvite{credentials::secret::Secret(std::string_view(*invite)), *expires};
}

template <>
std::optional<Revoked> record(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (!o) {
        return std::nullopt;
    }
    auto closed = integer(*o, "streamsClosed");
    if (!closed) {
        return std::nullopt;
    }
    return Revoked{*closed};
}

// Chooses the reader by the result type: a single record goes straight to record<T>, while the
// specialisation for vectors below reads an array element by element with record<E>.
template <class T>
struct Records {
    static std::optional<T> read(const json::Value& v) { return record<T>(v); }
};

template <class E>
struct Records<std::vector<E>> {
    static std::optional<std::vector<E>> read(const json::Value& v) {
        const json::Array* a = v.if_array();
        if (!a) {
            return std::nullopt;
        }
        std::vector<E> out;
        out.reserve(a->size());
        for (const auto& element : *a) {
            auto r = record<E>(element);
            // One bad element rejects the list: of three devices with the second unreadable, none
            // is returned, so a caller never takes a shortened list for the full one.
            if (!r) {
                return std::nullopt;
            }
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// The envelope, read strictly: "ok" a boolean, "result" anything, "error"
// an object with a text "code"; no other member.
struct Envelope {
    bool ok = false;
    // Points into the parsed value, so an Envelope must not outlive it. Null stands for an absent
    // result and for a null one.
    const json::Value* result = nullptr;
    std::optional<model::Refusal> error;
};

std::optional<Envelope> envelope(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (!o) {
        return std::nullopt;
    }
    Envelope e;
    // Tells a missing "ok" from a false one, since e.ok is false in both cases.
    bool have_ok = false;
    for (const auto& m : *o) {
        if (m.key == "ok") {
            const bool* b = m.value.if_bool();
            if (!b) {
                return std::nullopt;
            }
            e.ok = *b;
            have_ok = true;
        } else if (m.key == "result") {
            e.result = m.value.is_null() ? nullptr : &m.value;
        } else if (m.key == "error") {
            // A null error counts as absent, so {"ok":true,"result":[],"error":null} still reads
            // as a success.
            if (m.value.is_null()) {
                continue;
            }
            const json::Object* err = m.value.if_object();
            const std::string* code = err ? text(*err, "code") : nullptr;
            if (!code) {
                return std::nullopt;
            }
            // Only the code is read; other members of the error object are ignored, unlike unknown
            // members of the envelope itself.
            e.error = model::refusal_of(*code);
        } else {
            return std::nullopt;
        }
    }
    if (!have_ok) {
        return std::nullopt;
    }
    return e;
}

}  // namespace

std::string Request::line() const {
    const auto [word, argument_key] = verb_of(verb);
    std::string out;
    // The 48 covers the text around the argument: for devices.revoke that is 42 characters, line
    // feed included.
    out.reserve(json::string_bound(argument.size()) + 48);
    out += '{';
    // The verb decides whether "args" is written, not the argument: devices.revoke with an empty
    // key still sends "args":{"key":""}, while devices.list sends only {"verb":"devices.list"}.
    if (!argument_key.empty()) {
        out += "\"args\":{";
        json::write_string(out, argument_key);
        out += ':';
        json::write_string(out, argument);
        out += "},";
    }
    out += "\"verb\":";
    json::write_string(out, word);
    out += "}\n";
    return out;
}

namespace detail {

template <class T>
std::expected<T, Error> parse(std::span<const std::uint8_t> line) {
    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
    if (!parsed) {
        return unreadable();
    }
    // The value moves into Wiped before anything is checked, so each return below clears it. The
    // envelope borrows from it, so whatever a reader returns must hold its own copies.
    const Wiped reply{std::move(*parsed)};
    auto e = envelope(reply.value);
    if (!e) {
        return unreadable();
    }
    // The flag and the members must agree. A refusal needs an error and no result, so {"ok":false}
    // alone is unreadable, not a refusal; a success must carry no error.
    if (!e->ok) {
        if (e->result || !e->error) {
            return unreadable();
        }
        return std::unexpected(Error::refused(*e->error));
    }
    if (e->error) {
        return unreadable();
    }
    if constexpr (std::is_void_v<T>) {
        // A verb that answers nothing may still write its result as null,
        // which reads as absent; anything else is a reply to another verb.
        if (e->result) {
            return unreadable();
        }
        return {};
    } else {
        if (!e->result) {
            return unreadable();
        }
        auto r = Records<T>::read(*e->result);
        if (!r) {
            return unreadable();
        }
        return std::move(*r);
    }
}

// The body of parse lives in this source file, so each type asked of parse_reply needs its
// instantiation here; a new result type without one fails to link.
template std::expected<std::vector<ListedDevice>, Error> parse(std::span<const std::uint8_t>);
template std::expected<std::vector<ListedInvite>, Error> parse(std::span<const std::uint8_t>);
template std::expected<MadeInvite, Error> parse(std::span<const std::uint8_t>);
template std::expected<Revoked, Error> parse(std::span<const std::uint8_t>);
template std::expected<void, Error> parse(std::span<const std::uint8_t>);

}  // namespace detail

}  // namespace hub::fleet::link::wire
