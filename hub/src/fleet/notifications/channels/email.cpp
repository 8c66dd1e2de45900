/*
 * Parses mail addresses and checks the draft of an e-mail channel, turning an accepted one into
 * settings, an optional password and a note of what was set or cleared. Reader is a small
 * hand-written parser that parse_mailbox drives, and the sender and recipients of a draft go
 * through it. new_channel and change both start with checked_settings, then settle the password
 * and pass the two to outcome. In a change an absent password keeps the stored one, an empty one
 * removes it and any other replaces it.
 */
#include "fleet/notifications/channels/email.hpp"

#include <arpa/inet.h>

#include "fleet/notifications/channels/rules.hpp"

namespace hub::fleet::notifications::channels::email {

namespace {

constexpr std::string_view kHost = "settings.email.host";
constexpr std::string_view kPort = "settings.email.port";
constexpr std::string_view kUsername = "settings.email.username";
constexpr std::string_view kFrom = "settings.email.from";
constexpr std::string_view kTo = "settings.email.to";
constexpr std::string_view kPassword = "settings.email.password";
constexpr std::size_t kMostRecipients = 20;
constexpr std::size_t kUsernameLimit = 255;  // refused from this length on
constexpr std::size_t kPasswordLimit = 512;
constexpr std::string_view kExample = "Ops Team <ops@example.com>";

// A reader over the text, one position; every rule consumes or fails.
class Reader {
  public:
    // Holds a view only, so the text must outlive the reader.
    explicit Reader(std::string_view text) : s_(text) {}

    bool done() const { return i_ == s_.size(); }
    std::size_t at() const { return i_; }
    void reset(std::size_t at) { i_ = at; }
    // Gives '\0' at the end, which a NUL in the text would give as well; callers that care also
    // ask done().
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool eat(char c) {
        if (peek() != c || done())
            return false;
        ++i_;
        return true;
    }

    // Spaces and comments, nested; false for a comment left open.
    bool cfws() {
        // Loops because spaces and comments may alternate. Reading nothing is a success, so the
        // false result is left for an unclosed comment, and the position is then somewhere inside
        // it.
        for (;;) {
            while (eat(' ')) {
            }
            if (peek() != '(' || done())
                return true;
            // The opening parenthesis is still unread, so the first pass takes the depth to 1. "(a
            // (b) c)" goes 1, 2, 1, 0 and ends there.
            int depth = 0;
            do {
                if (done())
                    return false;
                const char c = s_[i_++];
                // A backslash takes the next character with it, so an escaped parenthesis does not
                // change the depth.
                if (c == '\\') {
                    if (done())
                        return false;
                    ++i_;
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')') {
                    --depth;
                }
            } while (depth > 0);
        }
    }

    static bool atext(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80)
            return true;  // UTF-8 of internationalised addresses
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            return true;
        }
        // The period is left out, since dot_atom and phrase each treat it by their own rule.
        return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    }

    // 1*atext *("." 1*atext), the text it read.
    std::optional<std::string> dot_atom() {
        const std::size_t start = i_;
        for (;;) {
            const std::size_t run = i_;
            while (!done() && atext(s_[i_]))
                ++i_;
            // An empty run means a leading, doubled or trailing period, or no atom at all: ".a",
            // "a..b" and "a." all fail, and the position goes back to the start.
            if (i_ == run) {
                i_ = start;
                return std::nullopt;
            }
            if (!eat('.'))
                break;
        }
        return std::string(s_.substr(start, i_ - start));
    }

    // The quoted string as written, and its content with quoted pairs undone.
    std::optional<std::pair<std::string, std::string>> quoted() {
        // addr_spec takes the first form, with quotes and backslashes, so the local part stays as
        // written; phrase takes the second for the name. For "a\"b" the second is a"b.
        const std::size_t start = i_;
        if (!eat('"'))
            return std::nullopt;
        std::string content;
        while (!done() && peek() != '"') {
            char c = s_[i_++];
            if (c == '\\') {
                // A backslash at the very end leaves the string open, so the closing quote is
                // missed below and the read is undone.
                if (done())
                    break;
                c = s_[i_++];
            }
            content += c;
        }
        if (!eat('"')) {
            i_ = start;
            return std::nullopt;
        }
        return std::pair{std::string(s_.substr(start, i_ - start)), std::move(content)};
    }

    // Reads up to the first closing bracket and returns the text with both brackets. A nested
    // opening bracket or a backslash fails, and every failure puts the position back.
    std::optional<std::string> domain_literal() {
        const std::size_t start = i_;
        if (!eat('['))
            return std::nullopt;
        while (!done() && peek() != ']') {
            const char c = s_[i_];
            if (c == '[' || c == '\\') {
                i_ = start;
                return std::nullopt;
            }
            ++i_;
        }
        if (!eat(']')) {
            i_ = start;
            return std::nullopt;
        }
        return std::string(s_.substr(start, i_ - start));
    }

    // local-part "@" domain, white space and comments around the parts.
    std::optional<std::pair<std::string, std::string>> addr_spec() {
        // A failure here does not restore the position, so the caller has to reset before trying
        // another rule. Spaces and comments are dropped from the result: "ops (x) @ example.com"
        // gives "ops" and "example.com".
        if (!cfws())
            return std::nullopt;
        std::string local;
        if (peek() == '"') {
            auto q = quoted();
            if (!q)
                return std::nullopt;
            local = std::move(q->first);
        } else if (auto a = dot_atom()) {
            local = std::move(*a);
        } else {
            return std::nullopt;
        }
        if (!cfws() || !eat('@') || !cfws())
            return std::nullopt;
        std::string domain;
        if (peek() == '[') {
            auto d = domain_literal();
            if (!d)
                return std::nullopt;
            domain = std::move(*d);
        } else if (auto a = dot_atom()) {
            domain = std::move(*a);
        } else {
            return std::nullopt;
        }
        if (!cfws())
            return std::nullopt;
        return std::pair{std::move(local), std::move(domain)};
    }

    // phrase = 1*word, words (atoms, quoted strings, and the periods of
    // common names such as "J. Smith") joined by single spaces.
    std::optional<std::string> phrase() {
        std::string out;
        bool any = false;
        for (;;) {
            const std::size_t before = i_;
            if (!cfws())
                return std::nullopt;
            std::string word;
            if (peek() == '"') {
                auto q = quoted();
                if (!q)
                    return std::nullopt;
                word = std::move(q->second);
            } else {
                const std::size_t start = i_;
                while (!done() && (atext(s_[i_]) || s_[i_] == '.'))
                    ++i_;
                // No word follows, as at the '<' of an address. The position returns to before the
                // spaces and comments, which the closing cfws then reads again.
                if (i_ == start) {
                    i_ = before;
                    break;
                }
                word = std::string(s_.substr(start, i_ - start));
                // Only the first word is barred from starting with a period; front() is valid
                // because the word has at least one character.
                if (!any && word.front() == '.')
                    return std::nullopt;
            }
            // Words are joined by one space whatever stood between them, so J. (x)  Smith becomes
            // "J. Smith".
            if (any)
                out += ' ';
            out += word;
            any = true;
        }
        if (!any)
            return std::nullopt;
        if (!cfws())
            return std::nullopt;
        return out;
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Walks the labels between periods, each 1 to 63 characters of letters, digits and inner hyphens.
// "mail..example.com" and a trailing period both produce an empty label and fail. The total length
// is the caller's check.
bool host_name(std::string_view host) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-')) {
                return false;
            }
        }
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

bool ip_address(std::string_view host) {
    // inet_pton needs a terminated string, which a view does not promise. The buffer has the 16
    // bytes of an IPv6 address, and its content is not used.
    const std::string text(host);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool given(const std::optional<Secret>& s) {
    return s && !s->empty();
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
    if (text.size() > kMailboxLimit || rules::has_control(text)) {
        return std::nullopt;
    }
    Reader r(text);
    if (auto spec = r.addr_spec(); spec && r.done()) {
        return Mailbox{std::nullopt, std::move(spec->first), std::move(spec->second)};
    }
    r.reset(0);
    std::optional<std::string> name = r.phrase();
    if (!name) {
        r.reset(0);
        if (!r.cfws())
            return std::nullopt;
    }
    if (!r.eat('<'))
        return std::nullopt;
    auto spec = r.addr_spec();
    if (!spec || !r.eat('>') || !r.cfws() || !r.done()) {
        return std::nullopt;
    }
    return Mailbox{std::move(name), std::move(spec->first), std::move(spec->second)};
}

bool is_mailbox(std::string_view text) {
    return parse_mailbox(text).has_value();
}

// The result is empty only for a bad port or user name; problems of host, sender and recipients
// show in errors alone. Callers therefore have to test both before going on.
std::optional<Checked> checked_settings(const EmailDraft& draft, Problems& errors) {
    const std::string_view host = draft.host;
    // The address test is needed beside the name test because the colons of an IPv6 address are
    // not allowed in a host name.
    if (host.empty() || host.size() > 253 || !(ip_address(host) || host_name(host))) {
        errors.push_back(FieldError::make(
            kHost, "Enter the mail server's host name or IP address, without a scheme or port."));
    }
    Checked out;
    bool ok = true;
    // The range is checked before the narrowing cast, which would turn 70000 into 4464.
    if (draft.port < 1 || draft.port > 65535) {
        errors.push_back(FieldError::make(kPort, "Use a port from 1 to 65535."));
        ok = false;
    } else {
        out.port = static_cast<std::uint16_t>(draft.port);
    }
    // An empty user name counts as none and leaves the checked one unset.
    if (draft.username && !draft.username->empty()) {
        if (draft.username->size() >= kUsernameLimit || rules::has_control(*draft.username)) {
            errors.push_back(
                FieldError::make(kUsername, "Use at most 254 characters and no line breaks."));
            ok = false;
        } else {
            out.username = *draft.username;
        }
    }
    if (!is_mailbox(draft.from)) {
        errors.push_back(
            FieldError::make(kFrom, "Enter one address, such as " + std::string(kExample) + "."));
    }
    if (draft.to.empty() || draft.to.size() > kMostRecipients) {
        errors.push_back(FieldError::make(kTo, "Enter 1 to 20 recipients."));
    } else {
        // One bad recipient is enough for the problem, so the list is not read further.
        for (const std::string& to : draft.to) {
            if (!is_mailbox(to)) {
                errors.push_back(FieldError::make(kTo, "Enter one address in each recipient."));
                break;
            }
        }
    }
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

// An empty password would pass, so both callers sort that case out first. The limit counts bytes,
// not characters.
std::optional<FieldError> checked_password(const Secret& password) {
    const std::string_view text = password.text();
    if (!rules::is_utf8(text)) {
        return FieldError::make(kPassword, "Enter text.");
    }
    if (text.size() > kPasswordLimit || rules::has_control(text)) {
        return FieldError::make(kPassword, "Use at most 512 bytes and no control characters.");
    }
    return std::nullopt;
}

std::expected<Outcome, Problems> outcome(const EmailDraft& draft, Checked checked,
                                         std::optional<Secret> password, Touched touched) {
    // Checked here rather than with the fields so that it also covers a kept password: a change
    // that drops the user name but keeps the password is refused.
    if (password && !checked.username) {
        return std::unexpected(
            Problems{FieldError::make(kUsername, "Enter the user name the password belongs to.")});
    }
    // password_stored follows whether secrets are filled in below; a later change relies on it to
    // know that there is a password to open.
    Outcome out{std::nullopt, std::move(touched),
                EmailSettings{draft.host, checked.port, draft.security, std::move(checked.username),
                              draft.from, draft.to, password.has_value()}};
    if (password) {
        out.secrets = EmailSecrets{std::move(*password)};
    }
    return out;
}

std::expected<Outcome, Problems> new_channel(EmailDraft draft) {
    Problems problems;
    auto checked = checked_settings(draft, problems);
    // For a new channel an absent and an empty password mean the same, as there is nothing to keep
    // or remove.
    const bool password = given(draft.password);
    if (password) {
        if (auto p = checked_password(*draft.password)) {
            problems.push_back(std::move(*p));
        }
    }
    if (!checked || !problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    Touched touched;
    std::optional<Secret> kept_password;
    if (password) {
        touched.set.push_back("password");
        kept_password = std::move(*draft.password);
    }
    return outcome(draft, std::move(*checked), std::move(kept_password), std::move(touched));
}

std::expected<Outcome, Problems> change(const EmailSettings& stored, Kept kept, EmailDraft draft) {
    Problems problems;
    auto checked = checked_settings(draft, problems);
    // The host is compared as written, so a difference in case alone counts as a move. The port
    // can be compared only when the settings came back.
    const bool moved = draft.host != stored.host || (checked && checked->port != stored.port);
    if (!draft.password) {
        // A kept password would otherwise go to a server it was not entered for. With none stored,
        // the server may change freely.
        if (moved && stored.password_stored) {
            problems.push_back(FieldError::make(
                kPassword,
                "The server changed: enter the password again, or an empty one to remove it."));
        }
    } else if (!draft.password->empty()) {
        if (auto p = checked_password(*draft.password)) {
            problems.push_back(std::move(*p));
        }
    }
    if (!checked || !problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    Touched touched;
    std::optional<Secret> password;
    if (!draft.password) {
        if (stored.password_stored) {
            // Only keeping the password opens the stored secret, so replacing or removing it works
            // without.
            auto old = opened<EmailSecrets>(kept);
            if (!old) {
                return std::unexpected(outcome::unopened());
            }
            password = std::move(old->password);
        }
    } else if (!draft.password->empty()) {
        password = std::move(*draft.password);
        // Recorded as set even if it equals the stored one, since the two are not compared.
        touched.set.push_back("password");
    } else if (stored.password_stored) {
        // An empty password with none stored falls through all the branches and records nothing.
        touched.cleared.push_back("password");
    }
    // A kept password is passed on like a new one, so the outcome carries the full secret while
    // touched stays empty.
    return outcome(draft, std::move(*checked), std::move(password), std::move(touched));
}

}  // namespace hub::fleet::notifications::channels::email
