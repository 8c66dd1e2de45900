#include "fleet/notifications/channels/settings.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>

namespace hub::fleet::notifications::channels {

namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, 2> kMethods = {"post", "put"};
constexpr std::array<std::string_view, 2> kModes = {"stateless_urls", "config_key"};
constexpr std::array<std::string_view, 2> kSecurities = {"tls", "starttls"};

// A refusal; the reader's reason is never kept.
struct Refused {};
template <class T>
using Read = std::expected<T, Refused>;

// The record's keys, each to be met once; a key of no slot refuses.
class Keys {
  public:
    explicit Keys(std::initializer_list<std::string_view> names) : names_(names) {
        seen_.assign(names_.size(), nullptr);
    }

    bool take(const bj::object& o) {
        for (const auto& member : o) {
            const std::string_view key(member.key().data(), member.key().size());
            std::size_t i = 0;
            while (i < names_.size() && names_[i] != key) {
                ++i;
            }
            if (i == names_.size() || seen_[i] != nullptr) {
                return false;
            }
            seen_[i] = &member.value();
        }
        return true;
    }

    const bj::value* at(std::size_t i) const { return seen_[i]; }
    bool all_but(std::optional<std::size_t> optional) const {
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i] == nullptr && optional != i) {
                return false;
            }
        }
        return true;
    }

  private:
    std::vector<std::string_view> names_;
    std::vector<const bj::value*> seen_;
};

Read<std::string> text(const bj::value* v) {
    if (v == nullptr || !v->is_string()) {
        return std::unexpected(Refused{});
    }
    return std::string(v->get_string());
}

Read<bool> flag(const bj::value* v) {
    if (v == nullptr || !v->is_bool()) {
        return std::unexpected(Refused{});
    }
    return v->get_bool();
}

Read<std::vector<std::string>> texts(const bj::value* v) {
    if (v == nullptr || !v->is_array()) {
        return std::unexpected(Refused{});
    }
    std::vector<std::string> out;
    for (const bj::value& item : v->get_array()) {
        if (!item.is_string()) {
            return std::unexpected(Refused{});
        }
        out.emplace_back(item.get_string());
    }
    return out;
}

// A number written as an integer, 0 to `max`: no sign, fraction or exponent.
Read<std::uint64_t> whole(const bj::value* v, std::uint64_t max) {
    if (v == nullptr) {
        return std::unexpected(Refused{});
    }
    if (v->is_uint64() && v->get_uint64() <= max) {
        return v->get_uint64();
    }
    if (v->is_int64() && v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) <= max) {
        return static_cast<std::uint64_t>(v->get_int64());
    }
    return std::unexpected(Refused{});
}

// One of the words as a string, or as an object whose single key is the
// word and whose value is null.
template <class E, std::size_t N>
Read<E> word(const bj::value* v, const std::array<std::string_view, N>& words) {
    if (v == nullptr) {
        return std::unexpected(Refused{});
    }
    std::string_view w;
    if (v->is_string()) {
        w = std::string_view(v->get_string().data(), v->get_string().size());
    } else if (v->is_object() && v->get_object().size() == 1 &&
               v->get_object().begin()->value().is_null()) {
        const auto& key = v->get_object().begin()->key();
        w = std::string_view(key.data(), key.size());
    } else {
        return std::unexpected(Refused{});
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == w) {
            return static_cast<E>(i);
        }
    }
    return std::unexpected(Refused{});
}

Read<Settings> webhook(const bj::object& o) {
    Keys k{"origin", "method", "headerNames"};
    if (!k.take(o) || !k.all_but(std::nullopt)) {
        return std::unexpected(Refused{});
    }
    auto origin = text(k.at(0));
    auto method = word<WebhookMethod>(k.at(1), kMethods);
    auto names = texts(k.at(2));
    if (!origin || !method || !names) {
        return std::unexpected(Refused{});
    }
    return WebhookSettings{std::move(*origin), *method, std::move(*names)};
}

Read<Settings> ntfy(const bj::object& o) {
    Keys k{"server", "priority", "tokenStored"};
    if (!k.take(o) || !k.all_but(std::nullopt)) {
        return std::unexpected(Refused{});
    }
    auto server = text(k.at(0));
    auto priority = whole(k.at(1), std::numeric_limits<std::uint8_t>::max());
    auto token = flag(k.at(2));
    if (!server || !priority || !token) {
        return std::unexpected(Refused{});
    }
    return NtfySettings{std::move(*server), static_cast<std::uint8_t>(*priority), *token};
}

Read<Settings> email(const bj::object& o) {
    Keys k{"host", "port", "security", "username", "from", "to", "passwordStored"};
    if (!k.take(o) || !k.all_but(3)) {
        return std::unexpected(Refused{});
    }
    auto host = text(k.at(0));
    auto port = whole(k.at(1), std::numeric_limits<std::uint16_t>::max());
    auto security = word<SmtpSecurity>(k.at(2), kSecurities);
    std::optional<std::string> username;
    if (const bj::value* u = k.at(3); u != nullptr && !u->is_null()) {
        auto name = text(u);
        if (!name) {
            return std::unexpected(Refused{});
        }
        username = std::move(*name);
    }
    auto from = text(k.at(4));
    auto to = texts(k.at(5));
    auto password = flag(k.at(6));
    if (!host || !port || !security || !from || !to || !password) {
        return std::unexpected(Refused{});
    }
    return EmailSettings{std::move(*host), static_cast<std::uint16_t>(*port),
                         *security,        std::move(username),
                         std::move(*from), std::move(*to),
                         *password};
}

Read<Settings> apprise(const bj::object& o) {
    Keys k{"server", "mode", "tags"};
    if (!k.take(o) || !k.all_but(std::nullopt)) {
        return std::unexpected(Refused{});
    }
    auto server = text(k.at(0));
    auto mode = word<AppriseMode>(k.at(1), kModes);
    auto tags = texts(k.at(2));
    if (!server || !mode || !tags) {
        return std::unexpected(Refused{});
    }
    return AppriseSettings{std::move(*server), *mode, std::move(*tags)};
}

bj::array strings(const std::vector<std::string>& list) {
    bj::array out;
    for (const std::string& s : list) {
        out.emplace_back(s);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::string_view stored(WebhookMethod m) {
    return kMethods[static_cast<std::size_t>(m)];
}

std::string_view stored(AppriseMode m) {
    return kModes[static_cast<std::size_t>(m)];
}

std::string_view stored(SmtpSecurity s) {
    return kSecurities[static_cast<std::size_t>(s)];
}

ChannelKind kind_of(const Settings& s) {
    return static_cast<ChannelKind>(s.index());
}

pg::Json to_stored(const Settings& s) {
    bj::object o;
    if (const auto* w = std::get_if<WebhookSettings>(&s)) {
        o["origin"] = w->origin;
        o["method"] = stored(w->method);
        o["headerNames"] = strings(w->header_names);
    } else if (const auto* n = std::get_if<NtfySettings>(&s)) {
        o["server"] = n->server;
        o["priority"] = n->priority;
        o["tokenStored"] = n->token_stored;
    } else if (const auto* e = std::get_if<EmailSettings>(&s)) {
        o["host"] = e->host;
        o["port"] = e->port;
        o["security"] = stored(e->security);
        if (e->username) {
            o["username"] = *e->username;
        } else {
            o["username"] = nullptr;
        }
        o["from"] = e->from;
        o["to"] = strings(e->to);
        o["passwordStored"] = e->password_stored;
    } else {
        const auto& a = std::get<AppriseSettings>(s);
        o["server"] = a.server;
        o["mode"] = stored(a.mode);
        o["tags"] = strings(a.tags);
    }
    return o;
}

std::expected<Settings, Error> from_stored(ChannelKind kind, const pg::Json& document) {
    const bj::object* o = document.if_object();
    if (o == nullptr) {
        return std::unexpected(Error::unreadable());
    }
    Read<Settings> read = std::unexpected(Refused{});
    switch (kind) {
        case ChannelKind::Webhook:
            read = webhook(*o);
            break;
        case ChannelKind::Ntfy:
            read = ntfy(*o);
            break;
        case ChannelKind::Email:
            read = email(*o);
            break;
        case ChannelKind::Apprise:
            read = apprise(*o);
            break;
    }
    if (!read) {
        return std::unexpected(Error::unreadable());
    }
    return std::move(*read);
}

std::vector<std::string> secret_names(const Settings& s) {
    std::vector<std::string> out;
    if (const auto* w = std::get_if<WebhookSettings>(&s)) {
        for (const std::string& name : w->header_names) {
            out.push_back(ascii_lower(name));
        }
    }
    return out;
}

std::string target(const Settings& s) {
    if (const auto* w = std::get_if<WebhookSettings>(&s)) {
        return w->origin;
    }
    if (const auto* n = std::get_if<NtfySettings>(&s)) {
        return n->server;
    }
    if (const auto* e = std::get_if<EmailSettings>(&s)) {
        return e->host + ":" + std::to_string(e->port);
    }
    return std::get<AppriseSettings>(s).server;
}

}  // namespace hub::fleet::notifications::channels
