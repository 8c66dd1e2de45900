/*
 * Writes an App key's parts as a JSON record and reads such a record back into a checked AppKey.
 * to_secret does not validate its input; from_secret does, by running the parts through
 * AppKey::read and then comparing the resulting instance key with the expected one.
 */
#include "engine/sources/acquisition/stored_key.hpp"

#include <optional>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace hub::engine::sources::acquisition::stored_key {

using fleet::credentials::secret::Secret;

Secret to_secret(std::string_view app_id, std::string_view installation_id, std::string_view pem) {
    std::string out;
    out.reserve(128 + 6 * (app_id.size() + installation_id.size() + pem.size()));
    out += R"({"v":1,"app_id":)";
    json::write_string(out, app_id);
    out += R"(,"installation_id":)";
    json::write_string(out, installation_id);
    out += R"(,"private_key_pem":)";
    json::write_string(out, pem);
    out += '}';
    Secret s(out);
    fleet::credentials::secret::wipe_buffer(out);
    return s;
}

namespace {

// Wipes the strings of a parsed record however the read ends.
struct WipedValue {
    json::Value value;
    ~WipedValue() { json::wipe(value); }
};

}  // namespace

std::expected<AppKey, ReadFailure> from_secret(const Secret& plaintext,
                                               std::string_view instance_key) {
    json::ReadOptions options;
    options.repeated_keys = true;
    auto parsed = json::parse(plaintext.text(), options);
    if (!parsed) {
        return std::unexpected(Unreadable{});
    }
    // The pointers collected below point into doc, so they are valid only until it is wiped on
    // return. The returned AppKey holds its own data.
    WipedValue doc{std::move(*parsed)};
    const auto* object = doc.value.if_object();
    if (object == nullptr) {
        return std::unexpected(Unreadable{});
    }
    const json::Value* v = nullptr;
    const std::string* app_id = nullptr;
    const std::string* installation = nullptr;
    const std::string* pem = nullptr;
    for (const auto& m : *object) {
        const json::Value** slot = nullptr;
        if (m.key == "v") {
            slot = &v;
        } else if (m.key == "app_id" || m.key == "installation_id" || m.key == "private_key_pem") {
            const std::string** text =
                m.key == "app_id" ? &app_id : (m.key == "installation_id" ? &installation : &pem);
            // A repeated field or one that is not a string makes the record unreadable, so neither
            // of two values is silently preferred. Unknown fields are ignored.
            if (*text != nullptr || m.value.if_string() == nullptr) {
                return std::unexpected(Unreadable{});
            }
            *text = m.value.if_string();
            continue;
        } else {
            continue;
        }
        if (*slot != nullptr) {
            return std::unexpected(Unreadable{});
        }
        *slot = &m.value;
    }
    if (v == nullptr || app_id == nullptr || installation == nullptr || pem == nullptr) {
        return std::unexpected(Unreadable{});
    }
    const auto* number = v->if_number();
    const auto version = number ? number->to_uint64() : std::nullopt;
    if (!version || *version > 255 || *version != 1) {
        return std::unexpected(Unreadable{});
    }
    auto key = AppKey::read(*app_id, *installation, *pem);
    if (!key) {
        return std::unexpected(key.error());
    }
    // Compared in normalised form: a record with IDs "12" and "007" matches "12/7".
    if (key->instance_key() != instance_key) {
        return std::unexpected(OtherAccount{});
    }
    return std::move(*key);
}

}  // namespace hub::engine::sources::acquisition::stored_key
