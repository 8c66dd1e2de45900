/*
 * Turns stored settings and opened secrets into a request ready to be sent, or into a Failure.
 * outgoing picks the builder by the settings' alternative: e-mail comes first with its own rule
 * for the password, while the HTTP kinds need secrets of the matching alternative. The HTTP
 * builders read secrets through text, which refuses bytes that are not UTF-8; ntfy and apprise
 * join their addresses with under, so a secret used in a path stays one segment. The views text
 * hands out point into secrets the builder owns, so what the request needs is copied before the
 * builder returns.
 */
#include "fleet/notifications/dispatch/outgoing.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/json/serialize.hpp>

#include "fleet/notifications/channels/apprise_url.hpp"
#include "fleet/notifications/channels/rules.hpp"
#include "fleet/notifications/dispatch/mail.hpp"
#include "fleet/notifications/encode.hpp"
#include "fleet/notifications/encode/text.hpp"

namespace hub::fleet::notifications::dispatch::outgoing {

namespace json = boost::json;
using credentials::secret::Secret;
using credentials::secret::wipe_buffer;

namespace {

// Carries no code and no transient mark. The reasons passed here (BadAddress, SecretUnreadable,
// SetupFailed, TargetNotPermitted) are ones retry gives up on at once, whatever the try number.
Failure final(DeliveryReason r) {
    return Failure{r, std::nullopt, false};
}

// Characters a path segment carries as they are; everything else, the
// slash, "?", "#" and "%" among them, is percent-encoded.
bool segment_char(unsigned char c) {
    // The OR with 0x20 folds an upper-case ASCII letter onto its lower-case one ('A', 0x41,
    // becomes 0x61) and moves no other byte into that range, so bytes from 0x80 up are not taken
    // for letters.
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// Works byte by byte, so a character of several UTF-8 bytes gives several escapes: "a/é" becomes
// "a%2F%C3%A9". A "%" is encoded too, so the input must be plain text: "%2F" would come out as
// "%252F".
std::string encoded_segment(std::string_view s) {
    // "." and ".." would be read as steps of the path.
    const bool dots = s == "." || s == "..";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (segment_char(c) && !(dots && c == '.')) {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string serialized(const json::object& document) {
    return json::serialize(document);
}

// Overwrites the characters inside the JSON value itself. OPENSSL_cleanse is a write the optimizer
// does not drop, as it may drop a plain fill of memory about to be freed. A value that is no
// string is left alone.
void wipe_json_string(json::value& v) {
    if (auto* s = v.if_string()) {
        OPENSSL_cleanse(s->data(), s->size());
    }
}

std::expected<Outgoing, Failure> webhook(const channels::WebhookSettings& settings,
                                         channels::WebhookSecrets secrets, const Notice& notice) {
    auto address = text(secrets.url);
    if (!address) {
        return std::unexpected(address.error());
    }
    auto parsed = url::parse(*address);
    if (!parsed) {
        return std::unexpected(final(DeliveryReason::BadAddress));
    }
    HttpRequest request;
    request.method = settings.method;
    request.url = std::move(*parsed);
    // Goes in before the stored headers: set replaces a header of the same name in any letter
    // case, so a stored "content-type" takes the place of this default instead of being sent
    // beside it.
    request.headers = json_headers();
    // Names come from the settings and values from the secrets, matched by position; the shorter
    // list bounds the loop, so neither is read past its end.
    const std::size_t pairs = std::min(settings.header_names.size(), secrets.headers.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::string& name = settings.header_names[i];
        auto value = text(secrets.headers[i]);
        if (!value) {
            return std::unexpected(value.error());
        }
        // Checked before set, so a name or value that fails never enters the request. The headers
        // set so far are wiped when the request is destroyed on this return.
        if (!::outgoing::is_token(name) || !::outgoing::is_field_value(*value)) {
            return std::unexpected(final(DeliveryReason::SetupFailed));
        }
        request.set(name, std::string(*value));
    }
    request.body = serialized(encode::webhook(notice.rendered, notice.kind, notice.values));
    return Outgoing(std::move(request));
}

std::expected<Outgoing, Failure> ntfy(const channels::NtfySettings& settings,
                                      channels::NtfySecrets secrets, const Notice& notice) {
    auto topic = text(secrets.topic);
    if (!topic) {
        return std::unexpected(topic.error());
    }
    auto address = under(settings.server, {*topic});
    if (!address) {
        return std::unexpected(address.error());
    }
    auto message = encode::ntfy(notice.rendered, settings.priority);
    if (!message) {
        return std::unexpected(final(DeliveryReason::SetupFailed));
    }
    HttpRequest request;
    request.method = channels::WebhookMethod::Post;
    request.url = std::move(*address);
    request.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    request.headers.push_back({"title", std::move(message->title)});
    request.headers.push_back({"priority", std::to_string(message->priority)});
    if (secrets.token) {
        auto token = text(*secrets.token);
        if (!token) {
            return std::unexpected(token.error());
        }
        if (!::outgoing::is_field_value(*token)) {
            return std::unexpected(final(DeliveryReason::SetupFailed));
        }
        std::string value;
        // 7 is the length of "Bearer ", so both appends fit in one allocation: a 40-byte token
        // reserves 47.
        value.reserve(7 + token->size());
        value += "Bearer ";
        value += *token;
        request.headers.push_back({"Authorization", std::move(value)});
    }
    request.body = std::move(message->body);
    return Outgoing(std::move(request));
}

std::expected<Outgoing, Failure> apprise(const channels::AppriseSettings& settings,
                                         channels::AppriseSecrets secrets, const Notice& notice) {
    json::object document = encode::apprise(notice.rendered, notice.kind, settings.tags);
    std::expected<url::Url, Failure> address = std::unexpected(final(DeliveryReason::BadAddress));
    if (settings.mode == channels::AppriseMode::StatelessUrls) {
        // The secret's alternative has to suit the mode: a list of URLs for StatelessUrls, a
        // single key otherwise.
        auto* urls = std::get_if<std::vector<Secret>>(&secrets.value);
        if (!urls || urls->empty()) {
            return std::unexpected(final(DeliveryReason::SecretUnreadable));
        }
        std::string joined;
        for (const auto& u : *urls) {
            auto one = text(u);
            if (!one) {
                wipe_buffer(joined);
                return std::unexpected(one.error());
            }
            // One URL that is not permitted fails the whole notice; the others are not sent
            // without it. By then joined may hold earlier URLs in clear, hence the wipe on each
            // early return from the loop.
            if (channels::apprise_url::permitted(*one) !=
                channels::apprise_url::Verdict::Permitted) {
                wipe_buffer(joined);
                return std::unexpected(final(DeliveryReason::TargetNotPermitted));
            }
            if (!joined.empty()) {
                joined += ',';
            }
            joined += *one;
        }
        // The document keeps its own copy, so joined can be wiped here; the copy has to last until
        // the body is serialized.
        document["urls"] = joined;
        wipe_buffer(joined);
        address = under(settings.server, {"notify"});
    } else {
        auto* key = std::get_if<Secret>(&secrets.value);
        if (!key) {
            return std::unexpected(final(DeliveryReason::SecretUnreadable));
        }
        auto k = text(*key);
        if (!k) {
            return std::unexpected(k.error());
        }
        address = under(settings.server, {"notify", *k});
    }
    if (!address) {
        // In the stateless mode the document still holds the URLs, and this return skips the wipe
        // further down.
        if (auto* urls = document.if_contains("urls")) {
            wipe_json_string(*urls);
        }
        return std::unexpected(address.error());
    }
    HttpRequest request;
    request.method = channels::WebhookMethod::Post;
    request.url = std::move(*address);
    request.headers = json_headers();
    request.body = serialized(document);
    // Has to follow serialized: the wipe works in place, so done earlier it would put wiped bytes
    // into the body. The body is wiped later by the request's destructor.
    if (auto* urls = document.if_contains("urls")) {
        wipe_json_string(*urls);
    }
    return Outgoing(std::move(request));
}

}  // namespace

std::vector<::outgoing::Header> json_headers() {
    std::vector<::outgoing::Header> h;
    h.push_back({"Content-Type", "application/json"});
    return h;
}

std::expected<url::Url, Failure> under(std::string_view base,
                                       const std::vector<std::string_view>& segments) {
    auto parsed = url::parse(base);
    // A URL with an opaque path, such as "mailto:x", has no list of segments to append to.
    if (!parsed || parsed->opaque_path) {
        return std::unexpected(final(DeliveryReason::BadAddress));
    }
    if (!parsed->segments.empty() && parsed->segments.back().empty()) {
        parsed->segments.pop_back();
    }
    for (const auto s : segments) {
        parsed->segments.push_back(encoded_segment(s));
    }
    return std::move(*parsed);
}

// The view points into the secret, so it must not be used once the secret is moved, wiped or
// destroyed.
std::expected<std::string_view, Failure> text(const Secret& secret) {
    if (!channels::rules::is_utf8(secret.text())) {
        return std::unexpected(final(DeliveryReason::SecretUnreadable));
    }
    return secret.text();
}

std::expected<MailRequest, Failure> email(const channels::EmailSettings& settings,
                                          std::optional<Secret> password,
                                          const templates::Rendered& rendered, Instant date) {
    std::optional<egress::smtp::Credentials> credentials;
    if (password) {
        // A password needs a user name to go with it. The reverse is accepted: a user name without
        // a password gives a mail without credentials.
        if (!settings.username) {
            return std::unexpected(final(DeliveryReason::SetupFailed));
        }
        auto checked = text(*password);
        if (!checked) {
            return std::unexpected(checked.error());
        }
        // Moves the secret only after the check, as the view in checked may not outlast the move.
        credentials.emplace(egress::smtp::Credentials{*settings.username, std::move(*password)});
    }
    // mail::build uses the subject as given, so the title is brought to a single line first; a
    // line break in it would end the Subject header early.
    const std::string subject = encode::text::single_line(rendered.title);
    const std::string body = encode::text::plain_body(rendered.body);
    auto message = mail::build(settings.from, settings.to, subject, body, date);
    if (!message) {
        return std::unexpected(final(DeliveryReason::BadAddress));
    }
    MailRequest request;
    request.message = std::move(*message);
    request.credentials = std::move(credentials);
    request.host = settings.host;
    request.port = settings.port;
    request.security = settings.security;
    return request;
}

std::expected<Outgoing, Failure> outgoing(const channels::Settings& settings,
                                          std::optional<channels::Secrets> secrets,
                                          const Notice& notice) {
    if (const auto* mail_settings = std::get_if<channels::EmailSettings>(&settings)) {
        std::optional<Secret> password;
        if (secrets) {
            auto* held = std::get_if<channels::EmailSecrets>(&*secrets);
            if (!held) {
                return std::unexpected(final(DeliveryReason::SecretUnreadable));
            }
            password = std::move(held->password);
            secrets.reset();
        }
        // Fails both ways: a password expected but absent, or held but not expected. Without the
        // first, a server that needs a login would be tried without one.
        if (password.has_value() != mail_settings->password_stored) {
            // A password the settings do not expect goes unused, wiped now.
            if (password) {
                password->wipe();
            }
            return std::unexpected(final(DeliveryReason::SecretUnreadable));
        }
        auto request = email(*mail_settings, std::move(password), notice.rendered, notice.at);
        if (!request) {
            return std::unexpected(request.error());
        }
        return Outgoing(std::move(*request));
    }
    // Relies on Settings and Secrets listing the kinds in the same order (webhook 0, ntfy 1,
    // Apprise 3). A kind added to one needs the same place in the other, or the std::get calls
    // below throw or pair the wrong types.
    if (!secrets || secrets->index() != settings.index()) {
        return std::unexpected(final(DeliveryReason::SecretUnreadable));
    }
    switch (settings.index()) {
        case 0:
            return webhook(std::get<0>(settings), std::move(std::get<0>(*secrets)), notice);
        case 1:
            return ntfy(std::get<1>(settings), std::move(std::get<1>(*secrets)), notice);
        default:
            return apprise(std::get<3>(settings), std::move(std::get<3>(*secrets)), notice);
    }
}

}  // namespace hub::fleet::notifications::dispatch::outgoing
