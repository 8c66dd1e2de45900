/*
 * Parts the input of an HTTP check into settings and secrets, and turns those secrets into JSON
 * and back. split produces an HttpSplit; encode writes its secrets, and decode rebuilds them from
 * the same text. Stored headers and secret values are linked by position alone: the first header
 * without a value owns the first entry of secrets.headers, and so on, so neither list may be
 * reordered by itself.
 */
#include "fleet/checks/config/secrets.hpp"

#include "json/json.hpp"

namespace hub::fleet::checks::config::secrets {

namespace {

using rules::Problem;
using rules::Reason;

std::unexpected<Problem> unreadable() {
    return std::unexpected(Problem{Reason::Invalid, "secrets"});
}

// A value of a header with the forbidden bytes that no HTTP client sends.
std::expected<void, Problem> header_value(const Secret& value) {
    if (!rules::is_utf8(value.text())) {
        return std::unexpected(Problem{Reason::Invalid, "headers"});
    }
    if (rules::has_control_characters(value.text())) {
        return std::unexpected(Problem{Reason::ControlCharacters, "headers"});
    }
    return {};
}

// Moves the string's bytes into a Secret and wipes the string.
Secret take(std::string& s) {
    // The Secret has to be built before the wipe clears s.
    Secret out(s);
    credentials::secret::wipe_buffer(s);
    return out;
}

}  // namespace

Secret HttpSecrets::encode() const {
    std::size_t capacity = 64;
    const auto add = [&](const Secret& s) { capacity += 6 * s.size() + 8; };
    if (password) {
        add(*password);
    }
    if (bearer_token) {
        add(*bearer_token);
    }
    for (const auto& h : headers) {
        add(h);
    }
    json::SecretWriter w(capacity);
    w.begin_object();
    w.key("password");
    password ? w.string(password->text()) : w.null();
    w.key("bearer_token");
    bearer_token ? w.string(bearer_token->text()) : w.null();
    w.key("headers");
    w.begin_array();
    for (const auto& h : headers) {
        w.string(h.text());
    }
    w.end_array();
    w.end_object();
    // The capacity is the largest text these secrets can make, so the writer
    // never runs out of room.
    auto bytes = w.finish();
    // A finished text holds at least its braces, so an empty Secret here means that finish failed.
    return bytes ? Secret::adopt(std::move(*bytes)) : Secret();
}

std::expected<HttpSecrets, Problem> HttpSecrets::decode(std::span<const std::uint8_t> bytes) {
    auto doc = json::parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!doc) {
        return unreadable();
    }
    // Declared after doc, so it is destroyed first: the parsed tree is wiped on each return below
    // while it still exists.
    struct Wiped {
        json::Value& v;
        ~Wiped() { json::wipe(v); }
    } wiped{*doc};
    json::Object* o = doc->if_object();
    if (o == nullptr) {
        return unreadable();
    }
    HttpSecrets out;
    for (auto [key, slot] :
         {std::pair{"password", &out.password}, std::pair{"bearer_token", &out.bearer_token}}) {
        json::Value* v = o->find(key);
        // A missing key and null both mean absent, whereas "headers" below must be an array, even
        // if an empty one.
        if (v == nullptr || v->is_null()) {
            continue;
        }
        std::string* s = v->if_string();
        if (s == nullptr) {
            return unreadable();
        }
        *slot = take(*s);
    }
    json::Value* hs = o->find("headers");
    if (hs == nullptr || hs->if_array() == nullptr) {
        return unreadable();
    }
    for (auto& h : *hs->if_array()) {
        std::string* s = h.if_string();
        if (s == nullptr) {
            return unreadable();
        }
        out.headers.push_back(take(*s));
    }
    return out;
}

std::expected<HttpSplit, Problem> HttpInput::split(HttpInput input) {
    HttpSplit out{std::move(input.settings), HttpSecrets{}};
    out.config.headers.clear();
    for (auto& h : input.headers) {
        if (rules::is_secret_header(h.name)) {
            if (auto v = rules::header_name("headers", h.name); !v) {
                return std::unexpected(v.error());
            }
            // The stored header carries no value, so the value has to be tested here; validate
            // cannot see it.
            if (auto v = header_value(h.value); !v) {
                return std::unexpected(v.error());
            }
            out.secrets.headers.push_back(std::move(h.value));
            out.config.headers.push_back({std::move(h.name), std::nullopt});
        } else {
            if (!rules::is_utf8(h.value.text())) {
                return std::unexpected(Problem{Reason::Invalid, "headers"});
            }
            out.config.headers.push_back({std::move(h.name), std::string(h.value.text())});
            // The settings now hold the value as a plain string; this clears the source copy.
            h.value.wipe();
        }
    }
    if (auto* basic = std::get_if<credentials_kind::Basic>(&input.credentials)) {
        if (!rules::is_utf8(basic->password.text())) {
            return std::unexpected(Problem{Reason::Invalid, "auth"});
        }
        out.config.auth = {http::AuthKind::Basic, std::move(basic->username)};
        out.secrets.password = std::move(basic->password);
    } else if (auto* bearer = std::get_if<credentials_kind::Bearer>(&input.credentials)) {
        if (!rules::is_utf8(bearer->token.text())) {
            return std::unexpected(Problem{Reason::Invalid, "auth"});
        }
        out.config.auth = {http::AuthKind::Bearer, {}};
        out.secrets.bearer_token = std::move(bearer->token);
    } else {
        out.config.auth = {};
    }
    // Comes last because headers and auth are not filled before this point.
    if (auto v = out.config.validate(); !v) {
        return std::unexpected(v.error());
    }
    return out;
}

}  // namespace hub::fleet::checks::config::secrets
