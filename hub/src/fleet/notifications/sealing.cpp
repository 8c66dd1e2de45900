/*
 * Turns a channel's secrets into sealed bytes and back. On the way in, `seal` writes one JSON
 * object holding the kind, the target, the secret names and the secrets into a buffer sized
 * beforehand, and the vault seals that text under a context built from the channel's id. On the
 * way out, `open` unseals with the same context, parses, checks the shape strictly, and compares
 * the recorded kind, target and names with the settings it is given before it rebuilds the
 * secrets. `kept` folds that outcome into three states for callers that carry on without the
 * secrets.
 */
#include "fleet/notifications/sealing.hpp"

#include <cstdlib>
#include <utility>

#include "json/json.hpp"

namespace hub::fleet::notifications::sealing {

namespace {

using channels::AppriseSecrets;
using channels::EmailSecrets;
using channels::NtfySecrets;
using channels::Secret;
using channels::WebhookSecrets;
using channels::Wire;
namespace cred = credentials;

// Part of the context each value is sealed under, so a changed label leaves the values already
// stored unopenable.
constexpr std::string_view kLabel = "notifications.channels";
static_assert(kLabel.size() == 22);

// Room for the keys, the kind word and the punctuation.
constexpr std::size_t kFrame = 256;

Error malformed() {
    return Error::of_credentials(cred::Error::of(cred::Error::Kind::Malformed));
}

// The JSON text never grows while a secret is written into it: an escape
// takes at most six bytes a byte, and each value or name its quotes and comma.
std::size_t worst_case(const std::string& target, const std::vector<std::string>& names,
                       const Secrets& secrets) {
    std::size_t n = kFrame + 6 * target.size();
    for (const std::string& name : names) {
        n += 6 * name.size() + 8;
    }
    const auto add = [&](const Secret& s) { n += 6 * s.size() + 8; };
    if (const auto* w = std::get_if<WebhookSecrets>(&secrets)) {
        add(w->url);
        for (const Secret& h : w->headers) {
            add(h);
        }
    } else if (const auto* t = std::get_if<NtfySecrets>(&secrets)) {
        add(t->topic);
        if (t->token) {
            add(*t->token);
        }
    } else if (const auto* e = std::get_if<EmailSecrets>(&secrets)) {
        add(e->password);
    } else {
        // The last alternative: std::get throws on any other type, so a new kind of secrets needs
        // its own branch here and in `write_wire`.
        const auto& a = std::get<AppriseSecrets>(secrets);
        if (const auto* urls = std::get_if<std::vector<Secret>>(&a.value)) {
            for (const Secret& u : *urls) {
                add(u);
            }
        } else {
            add(std::get<Secret>(a.value));
        }
    }
    // For a 20-byte target, one 13-byte name and a 30-byte url without headers: 256 + 120 + (78 +
    // 8) + (180 + 8) = 650.
    return n;
}

// Writes the members of one kind of secrets and leaves out what is absent or empty. The member
// names must match those `read_wire` accepts, because a name it doesn't know makes the whole
// envelope unreadable.
void write_wire(json::SecretWriter& w, const Secrets& secrets) {
    using channels::secrets::lossy;
    w.begin_object();
    if (const auto* s = std::get_if<WebhookSecrets>(&secrets)) {
        w.key("url");
        w.string(lossy(s->url));
        if (!s->headers.empty()) {
            w.key("headers");
            w.begin_array();
            for (const Secret& h : s->headers) {
                w.string(lossy(h));
            }
            w.end_array();
        }
    } else if (const auto* t = std::get_if<NtfySecrets>(&secrets)) {
        w.key("topic");
        w.string(lossy(t->topic));
        if (t->token) {
            w.key("token");
            w.string(lossy(*t->token));
        }
    } else if (const auto* e = std::get_if<EmailSecrets>(&secrets)) {
        w.key("password");
        w.string(lossy(e->password));
    } else {
        const auto& a = std::get<AppriseSecrets>(secrets);
        if (const auto* urls = std::get_if<std::vector<Secret>>(&a.value)) {
            // An empty list writes no member at all, so the object reads back as a Wire with
            // neither `urls` nor `key`.
            if (!urls->empty()) {
                w.key("urls");
                w.begin_array();
                for (const Secret& u : *urls) {
                    w.string(lossy(u));
                }
                w.end_array();
            }
        } else {
            w.key("key");
            w.string(lossy(std::get<Secret>(a.value)));
        }
    }
    w.end_object();
}

// The plaintext's four members once their shape is checked. The first three are compared with the
// settings; `wire` is not yet tied to a kind.
struct Envelope {
    std::string kind;
    std::string target;
    std::vector<std::string> names;
    Wire wire;
};

// A string member of the wire: null reads as absent.
bool wire_string(json::Value& v, std::optional<Secret>& out) {
    if (v.is_null()) {
        return true;
    }
    std::string* s = v.if_string();
    if (s == nullptr) {
        return false;
    }
    out = channels::secrets::own(*s);
    return true;
}

// Stricter than `wire_string`: null is refused both for the list and for an item. After a failure
// `out` may hold the items read so far, so the caller must drop it.
bool wire_strings(json::Value& v, std::vector<Secret>& out) {
    json::Array* a = v.if_array();
    if (a == nullptr) {
        return false;
    }
    for (json::Value& item : *a) {
        std::string* s = item.if_string();
        if (s == nullptr) {
            return false;
        }
        out.push_back(channels::secrets::own(*s));
    }
    return true;
}

// Checks types and member names, not whether the members belong together: `url` beside `topic`
// passes here, and the combination is left to `from_wire`, which has the settings.
std::optional<Wire> read_wire(json::Value& v) {
    json::Object* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    Wire w;
    // The reader refuses a key given twice, so each member is met once.
    for (json::Member& m : *o) {
        // Stays false for a key that matches no branch, so an unknown member refuses the whole
        // object.
        bool ok = false;
        if (m.key == "url") {
            ok = wire_string(m.value, w.url);
        } else if (m.key == "headers") {
            ok = wire_strings(m.value, w.headers);
        } else if (m.key == "topic") {
            ok = wire_string(m.value, w.topic);
        } else if (m.key == "token") {
            ok = wire_string(m.value, w.token);
        } else if (m.key == "password") {
            ok = wire_string(m.value, w.password);
        } else if (m.key == "urls") {
            ok = wire_strings(m.value, w.urls);
        } else if (m.key == "key") {
            ok = wire_string(m.value, w.key);
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return w;
}

std::optional<Envelope> read_envelope(json::Value& doc) {
    json::Object* o = doc.if_object();
    // Exactly four members, and the four lookups below must all succeed, so an extra member can't
    // slip through unnoticed.
    if (o == nullptr || o->size() != 4) {
        return std::nullopt;
    }
    json::Value* kind = o->find("kind");
    json::Value* target = o->find("target");
    json::Value* names = o->find("names");
    json::Value* secrets = o->find("secrets");
    if (kind == nullptr || target == nullptr || names == nullptr || secrets == nullptr ||
        kind->if_string() == nullptr || target->if_string() == nullptr ||
        names->if_array() == nullptr) {
        return std::nullopt;
    }
    Envelope out;
    out.kind = *kind->if_string();
    out.target = *target->if_string();
    for (const json::Value& n : *names->if_array()) {
        const std::string* s = n.if_string();
        if (s == nullptr) {
            return std::nullopt;
        }
        // The order is kept, since `open` compares the lists element by element.
        out.names.push_back(*s);
    }
    auto wire = read_wire(*secrets);
    if (!wire) {
        return std::nullopt;
    }
    out.wire = std::move(*wire);
    return out;
}

}  // namespace

// Both directions build the context here. It must give the same text for the same id at any time,
// or a value sealed earlier no longer opens.
std::string context(ChannelId id) {
    std::string out(kLabel);
    out += ':';
    out += id.to_string();
    return out;
}

std::expected<pg::Bytes, Error> seal(const Vault& vault, ChannelId id, const Settings& settings,
                                     const Secrets& secrets) {
    // Derived by the same functions `open` uses for its comparison. If their result changes for
    // unchanged settings, secrets sealed before are refused as SecretsUnbound.
    const std::string target = channels::target(settings);
    const std::vector<std::string> names = channels::secret_names(settings);
    json::SecretWriter w(worst_case(target, names, secrets));
    w.begin_object();
    w.key("kind");
    w.string(stored(channels::kind_of(settings)));
    w.key("target");
    w.string(target);
    w.key("names");
    w.begin_array();
    for (const std::string& n : names) {
        w.string(n);
    }
    w.end_array();
    w.key("secrets");
    write_wire(w, secrets);
    w.end_object();
    auto text = w.finish();
    // The buffer was reserved at the largest size these values can make.
    if (!text) {
        // Reached when `worst_case` and the writes above no longer agree: a member added to the
        // envelope must be counted there as well.
        std::abort();
    }
    // Takes over the finished text rather than copying it, and must outlive the call below, which
    // reads its bytes.
    const Secret plain = Secret::adopt(std::move(*text));
    auto sealed = vault.seal(plain.bytes(), context(id));
    if (!sealed) {
        return std::unexpected(Error::of_credentials(std::move(sealed.error())));
    }
    return sealed->to_bytes();
}

std::expected<Secrets, Error> open(const Vault& vault, ChannelId id, const Settings& settings,
                                   std::span<const std::uint8_t> stored_bytes) {
    auto sealed = credentials::vault::Sealed::from_bytes(stored_bytes);
    if (!sealed) {
        return std::unexpected(Error::of_credentials(std::move(sealed.error())));
    }
    // Sealing under one id and opening under another fails here, before any JSON is parsed.
    auto plain = vault.open(*sealed, context(id));
    if (!plain) {
        return std::unexpected(Error::of_credentials(std::move(plain.error())));
    }
    auto doc = json::parse(plain->text());
    // The plaintext is wiped when `plain` goes; the document's copies here.
    struct Wiped {
        json::Value* v;
        // Runs on each return below, refusals included. `doc` is declared earlier and so destroyed
        // later, which keeps the pointer valid here; it is null when the parse failed.
        ~Wiped() {
            if (v != nullptr) {
                json::wipe(*v);
            }
        }
    } wiped{doc ? &*doc : nullptr};
    if (!doc) {
        return std::unexpected(malformed());
    }
    auto envelope = read_envelope(*doc);
    if (!envelope) {
        return std::unexpected(malformed());
    }
    // Secrets entered for one target are not handed out for another: if the envelope records
    // target A and the settings now give B, the result is SecretsUnbound although the vault opened
    // the value.
    if (envelope->kind != stored(channels::kind_of(settings)) ||
        envelope->target != channels::target(settings) ||
        envelope->names != channels::secret_names(settings)) {
        return std::unexpected(Error::of(Error::Kind::SecretsUnbound));
    }
    // The settings decide whether the members fit. A refusal counts as a mismatch with the
    // settings, not as a malformed envelope.
    auto secrets = channels::secrets::from_wire(settings, std::move(envelope->wire));
    if (!secrets) {
        return std::unexpected(Error::of(Error::Kind::SecretsUnbound));
    }
    return std::move(*secrets);
}

// The reason for a failure is dropped, so a caller that must tell SecretsUnbound from Credentials
// calls `open` itself. A column that is present but holds no bytes is not Nothing; it goes through
// `open` like other values.
Kept kept(const Vault& vault, ChannelId id, const Settings& settings,
          const std::optional<pg::Bytes>& stored_bytes) {
    if (!stored_bytes) {
        return Kept{Kept::Kind::Nothing, std::nullopt};
    }
    auto opened = open(vault, id, settings, *stored_bytes);
    if (!opened) {
        return Kept{Kept::Kind::Unopened, std::nullopt};
    }
    return Kept{Kept::Kind::Opened, std::move(*opened)};
}

}  // namespace hub::fleet::notifications::sealing
