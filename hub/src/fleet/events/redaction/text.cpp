/*
 * Replaces secrets in free text with a fixed marker and copies the rest as it stands. A first
 * check looks for forms that condemn the whole text; otherwise the text goes through six passes,
 * each reading the string that the pass before it built. The passes share one scheme: slices are
 * copied to an output string, an index marks how far the input has been copied or replaced, and
 * the tail is appended at the end. Later passes meet the markers of earlier ones, whose opening
 * bracket is not a character they accept in a token.
 */
#include "fleet/events/redaction/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "fleet/events/redaction/names.hpp"

namespace hub::fleet::events::redaction::text {

namespace {

constexpr std::string_view redacted = "[redacted]";

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Covers the base64 and base64url alphabets with padding, plus the dot that joins the parts of a
// dotted token.
bool token_char(char c) {
    return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

// Credentials look like this; ordinary lower-case words do not.
bool token_shaped(std::string_view run) {
    if (run.empty()) {
        return false;
    }
    auto special = [](char c) { return c == '+' || c == '/' || c == '=' || c == '_'; };
    char first = run.front();
    if ((first >= '0' && first <= '9') || special(first)) {
        return true;
    }
    // Starts at the second character so that a capital at the start of a word does not count:
    // "Password" is not token-shaped, while "passWord" and "passw0rd" are. "-" and "." count
    // nowhere, so "well-known" stays an ordinary word.
    for (std::size_t i = 1; i < run.size(); ++i) {
        char c = run[i];
        if ((c >= '0' && c <= '9') || special(c) || (c >= 'A' && c <= 'Z')) {
            return true;
        }
    }
    return false;
}

// Joins three tests: at least 8 characters, token characters throughout, and the token shape. The
// user "git" in an address fails on length and "deployment" on shape, so both stay readable.
bool credential_run(std::string_view run) {
    if (run.size() < 8) {
        return false;
    }
    for (char c : run) {
        if (!token_char(c)) {
            return false;
        }
    }
    return token_shaped(run);
}

// Changes single bytes and keeps the length, so an index into the result is also an index into the
// input. authorization_words depends on that.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

// The length of the white-space character at `i` (ASCII 9 to 13, space, and
// the Unicode white-space characters), or 0.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
    // The bytes are read as unsigned because plain char may be signed, and then no comparison with
    // a value such as 0xC2 would hold.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 9 && c <= 13)) {
        return 1;
    }
    // U+0085 and U+00A0. The size test comes first so that a text cut off in the middle of a
    // character is not read past its end.
    if (c == 0xC2 && i + 1 < s.size() && (b(1) == 0x85 || b(1) == 0xA0)) {
        return 2;
    }
    if (i + 2 < s.size()) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
            return 3;  // U+1680
        }
        if (c == 0xE2 && b(1) == 0x80 &&
            (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
            return 3;  // U+205F
        }
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
            return 3;  // U+3000
        }
    }
    return 0;
}

// Finds forms where cutting out one part is not enough, as with a key file whose secret spans many
// lines. The key file markers are matched with their exact case; the other two in any case, so
// "Authorization:" anywhere gives up the whole text.
bool whole_text_secret(std::string_view text) {
    if (text.find("-----BEGIN") != std::string_view::npos &&
        text.find("PRIVATE KEY") != std::string_view::npos) {
        return true;
    }
    if (text.find("PuTTY-User-Key-File-") != std::string_view::npos) {
        return true;
    }
    auto lower = ascii_lower(text);
    return lower.find("otpauth://") != std::string::npos ||
           lower.find("authorization:") != std::string::npos;
}

// Where the user part of an address that runs on from `from` ends: its
// last "@" before the host. A password may hold "#", "?" and "/" unencoded,
// so they do not end it; after an "@" a "/" or "?" begins the path or the
// query instead. Where the authority ended at what looked like a port, a
// "/" or "?" or a quote ends the look too: a path's "@" (an npm scope) or
// a query's follows a real port.
std::optional<std::size_t> user_part_end(std::string_view text, std::size_t from, bool after_port,
                                         std::optional<std::size_t> found) {
    for (std::size_t j = from; j < text.size(); ++j) {
        const char c = text[j];
        // A "://" means that the next address has begun, and its "@" must not be taken for this
        // one's.
        if (whitespace_at(text, j) != 0 || text.substr(j, 3) == "://") {
            break;
        }
        // Goes on after a match so that the last "@" wins: in "p@ss@host" the first one still
        // belongs to the password.
        if (c == '@') {
            // A value passed in as `found` acts like an "@" already seen: the next "/" or "?" ends
            // the look, and the value comes back if no later "@" turns up.
            found = j;
        } else if ((found || after_port) && (c == '/' || c == '?')) {
            break;
        } else if (after_port && (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`')) {
            break;
        }
    }
    return found;
}

// Passwords, and user names that are tokens, in the authority of addresses.
std::string address_credentials(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        // From here on everything before `pos` is in `out`, as it was or replaced. A `continue`
        // that leaves `pos` at the start of the authority thus keeps the authority for the next
        // slice.
        std::size_t a = scheme_end + 3;
        out.append(text.substr(pos, a - pos));
        pos = a;
        std::size_t end = a;
        while (end < text.size()) {
            char c = text[end];
            if (c == '#' || c == '/' || c == '?' || whitespace_at(text, end) != 0) {
                break;
            }
            ++end;
        }
        std::string_view authority = text.substr(a, end - a);
        // The last "@" divides user part and host, so a password with an "@" of its own is covered
        // to its end.
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view user = authority.substr(0, at);
            auto colon = user.find(':');
            if (colon != std::string_view::npos) {
                out.append(user.substr(0, colon + 1));
                out.append(redacted);
                // The look goes on past `end` because a "#" may have cut the authority short
                // inside the password. The "@" already found is handed in, so the result has a
                // value. Copying resumes at the "@", which stays in the text.
                pos = *user_part_end(text, end, false, a + at);
            } else if (credential_run(user)) {
                out.append(redacted);
                pos = a + at;
            }
            continue;
        }
        std::size_t from = 0;
        // An IPv6 host holds colons between its brackets, so the search for the port or password
        // colon starts after "]". In "[::1]:8080" it finds the one before 8080.
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            if (close == std::string_view::npos) {
                continue;
            }
            from = close + 1;
        }
        auto colon = authority.find(':', from);
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view after = authority.substr(colon + 1);
        bool port = !after.empty();
        for (char c : after) {
            port = port && c >= '0' && c <= '9';
        }
        // The password may hold a "/", "?" or "#", and begin with digits
        // that read as a port: look on for the "@".
        if (auto found = user_part_end(text, end, port, std::nullopt)) {
            out.append(authority.substr(0, colon + 1));
            out.append(redacted);
            pos = *found;
        }
    }
}

// The chat services whose webhook addresses carry their secret in the
// path: from where the path names the hook on, the address is the secret.
struct Hook {
    std::string_view host;  // or a subdomain of it
    std::string_view path;  // the part of the path the secret follows
};

// A host may have several rows, one for each path form. Paths are searched for anywhere in the
// address's path and with exact case, so "/api/webhooks/" also matches "/webhooks/".
constexpr std::array<Hook, 10> kHooks = {{
    {"hooks.slack.com", "/services/"},
    {"hooks.slack.com", "/workflows/"},
    {"hooks.slack.com", "/triggers/"},
    {"discord.com", "/webhooks/"},
    {"discordapp.com", "/webhooks/"},
    {"webhook.office.com", "/webhookb2/"},
    {"api.telegram.org", "/bot"},
    {"webexapis.com", "/webhooks/incoming/"},
    {"open.feishu.cn", "/hook/"},
    {"open.larksuite.com", "/hook/"},
}};

// Self-hosted chat servers (Mattermost, Rocket.Chat) take hooks under
// /hooks/ on any host: there the segment after it must look like a key.
constexpr std::string_view kAnyHostHooks = "/hooks/";
constexpr std::size_t kShortestHookKey = 17;

// Besides white space these are characters that commonly close or follow an address in prose,
// markup or JSON. "?" and "#" are among them, so a query or fragment stays outside the path.
bool path_stop(std::string_view text, std::size_t i) {
    return whitespace_at(text, i) != 0 ||
           std::string_view("\"'<>`?#()[]{},;|\\").find(text[i]) != std::string_view::npos;
}

// Compares without regard to case. The character before the matched ending must be a dot:
// "eu.discord.com" matches "discord.com" but "mydiscord.com" does not.
bool host_is(std::string_view host, std::string_view name) {
    const std::string lower = ascii_lower(host);
    return lower == name || (lower.size() > name.size() && lower.ends_with(name) &&
                             lower[lower.size() - name.size() - 1] == '.');
}

// Where the secret of a webhook address begins in its path, or none.
std::optional<std::size_t> hook_secret(std::string_view host, std::string_view path) {
    // For a listed host the path alone decides and the secret's shape is not tested. A listed host
    // whose path does not match goes on to the next rows and then to the rule for any host.
    for (const Hook& hook : kHooks) {
        if (host_is(host, hook.host)) {
            if (auto at = path.find(hook.path); at != std::string_view::npos) {
                return at + hook.path.size();
            }
        }
    }
    const auto at = path.find(kAnyHostHooks);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t from = at + kAnyHostHooks.size();
    // When no "/" follows, find gives npos and the length becomes very large; substr cuts it to
    // the rest of the path.
    const std::string_view key = path.substr(from, path.find('/', from) - from);
    // The length and shape tests keep ordinary pages readable: "/hooks/overview" is too short to
    // be a key.
    if (key.size() >= kShortestHookKey && credential_run(key)) {
        return from;
    }
    return std::nullopt;
}

// The secret part of the webhook addresses of the common chat services.
std::string web_hooks(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", scheme + 3)) {
        const std::size_t a = scheme + 3;
        std::size_t host_end = a;
        while (host_end < text.size() && text[host_end] != '/' && !path_stop(text, host_end)) {
            ++host_end;
        }
        std::string_view host = text.substr(a, host_end - a);
        host = host.substr(host.rfind('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
        host = host.substr(0, host.find(':'));
        std::size_t path_end = host_end;
        // Stopping at "://" leaves an address nested in this path to be examined in a round of its
        // own.
        while (path_end < text.size() && !path_stop(text, path_end) &&
               text.substr(path_end, 3) != "://") {
            ++path_end;
        }
        const std::string_view path = text.substr(host_end, path_end - host_end);
        const auto secret = hook_secret(host, path);
        // A path that ends right after the hook's name has no secret to replace. The last test
        // keeps the slices in order, since the length of the next copy would wrap round if
        // `copied` were ahead.
        if (!secret || *secret == path.size() || host_end + *secret < copied) {
            continue;
        }
        out.append(text.substr(copied, host_end + *secret - copied));
        out.append(redacted);
        copied = path_end;
    }
    out.append(text.substr(copied));
    return out;
}

// Replaces the credential after a scheme word and keeps the word, so "Bearer abc12345" becomes
// "Bearer [redacted]". Words are matched on the lower-case copy and slices are taken from the
// original text.
std::string authorization_words(std::string_view text) {
    auto lower = ascii_lower(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // The word must not continue a longer one: "mytoken" does not start a match at its
        // "token".
        if (i > 0 && ascii_alnum(lower[i - 1])) {
            ++i;
            continue;
        }
        std::size_t word = 0;
        for (std::string_view w : {"bearer", "basic", "token"}) {
            if (std::string_view(lower).substr(i, w.size()) == w) {
                word = w.size();
                break;
            }
        }
        if (word == 0) {
            ++i;
            continue;
        }
        std::size_t j = i + word;
        std::size_t gap = j;
        while (j < text.size() && (text[j] == '\t' || text[j] == '\n' || text[j] == '\f' ||
                                   text[j] == '\r' || text[j] == ' ' || text[j] == ':')) {
            ++j;
        }
        // At least one separator must follow, which rules out "tokens" and "basically".
        if (j == gap) {
            ++i;
            continue;
        }
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
            ++j;
        }
        std::size_t start = j;
        while (j < text.size() && token_char(text[j])) {
            ++j;
        }
        std::string_view run = text.substr(start, j - start);
        // The loop above has already checked the characters, so only length and shape are left.
        // They spare prose such as "basic principles".
        if (run.size() >= 8 && token_shaped(run)) {
            out.append(text.substr(copied, start - copied));
            out.append(redacted);
            copied = j;
            i = j;
        } else {
            // Moves on by one character instead of skipping the run, because the run may be a
            // scheme word itself: in "token bearer abc12345" the first word fails on "bearer" and
            // the second then matches.
            ++i;
        }
    }
    out.append(text.substr(copied));
    return out;
}

bool name_char(char c) {
    return ascii_alnum(c) || c == '.' || c == '-' || c == '_';
}

bool value_stop(std::string_view s, std::size_t i) {
    char c = s[i];
    return whitespace_at(s, i) != 0 || c == '"' || c == '\'' || c == '&' || c == ',' || c == ';' ||
           c == '}';
}

bool is_boolean_word(std::string_view v) {
    auto l = ascii_lower(v);
    return l == "true" || l == "false";
}

// Finds each ":" or "=", reads the name backwards from it and the value forwards, and replaces the
// value if the name is not plain. "password=abc&x=1" becomes "password=[redacted]&x=1". The scan
// index does not fall behind `copied`, so slices cannot overlap.
std::string secret_pairs(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto sep = text.find_first_of(":=", i);
        if (sep == std::string_view::npos) {
            break;
        }
        i = sep + 1;  // where the scan goes on when nothing is replaced
        std::size_t k = sep;
        while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) {
            --k;
        }
        // Steps over the closing quote of a quoted name, as in JSON. The opening quote needs no
        // handling, since it is not a name character and ends the walk.
        if (k > 0 && (text[k - 1] == '"' || text[k - 1] == '\'')) {
            --k;
        }
        std::size_t name_start = k;
        while (name_start > 0 && name_char(text[name_start - 1])) {
            --name_start;
        }
        if (name_start == k) {
            continue;
        }
        if (names::secrecy(text.substr(name_start, k - name_start)) == names::Secrecy::Plain) {
            continue;
        }
        std::size_t v = sep + 1;
        while (v < text.size() &&
               (text[v] == '\t' || text[v] == '\n' || text[v] == '\r' || text[v] == ' ')) {
            ++v;
        }
        if (v >= text.size()) {
            continue;
        }
        std::size_t u = v;
        // A quoted value is replaced up to the matching quote, spaces and commas included, and
        // both quotes stay. An empty one is left alone. With no closing quote the value is read as
        // unquoted, from the character after the quote.
        if (text[v] == '"' || text[v] == '\'') {
            auto close = text.find(text[v], v + 1);
            if (close != std::string_view::npos) {
                if (close > v + 1) {
                    out.append(text.substr(copied, v + 1 - copied));
                    out.append(redacted);
                    copied = close;
                    i = close;
                }
                continue;
            }
            u = v + 1;
        }
        // A nested object or array is not replaced as a whole; the scan goes on inside it and
        // judges its pairs by their own names. The same test leaves an earlier marker alone:
        // "token: abc12345" arrives here as "token: [redacted]".
        if (u >= text.size() || text[u] == '{' || text[u] == '[') {
            continue;
        }
        std::size_t e = u;
        while (e < text.size() && !value_stop(text, e)) {
            ++e;
        }
        // Padding alone is no value: a base64 run whose last letters spell
        // a secret's name ("...DPw==") is not a pair.
        std::string_view value = text.substr(u, e - u);
        if (value.empty() || is_boolean_word(value) ||
            value.find_first_not_of('=') == std::string_view::npos) {
            continue;
        }
        out.append(text.substr(copied, u - copied));
        out.append(redacted);
        copied = e;
        i = e;
    }
    out.append(text.substr(copied));
    return out;
}

bool jwt_char(char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

std::string web_tokens(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto at = text.find("eyJ", i);
        if (at == std::string_view::npos) {
            break;
        }
        // Inside a longer run of letters or digits the prefix is chance, so the search goes on one
        // character later.
        if (at > 0 && ascii_alnum(text[at - 1])) {
            i = at + 1;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && jwt_char(text[end])) {
            ++end;
        }
        std::string_view run = text.substr(at, end - at);
        std::vector<std::string_view> parts;
        std::size_t from = 0;
        for (;;) {
            auto dot = run.find('.', from);
            parts.push_back(
                run.substr(from, dot == std::string_view::npos ? run.npos : dot - from));
            if (dot == std::string_view::npos) {
                break;
            }
            from = dot + 1;
        }
        std::size_t cut = 0;
        // Three parts with something in the middle one make a token; the last part may be empty.
        // Four parts with an empty last one are a token followed by a full stop, so the cut is one
        // shorter and the stop stays in the text.
        if (parts.size() == 3 && !parts[1].empty()) {
            cut = run.size();
        } else if (parts.size() == 4 && parts[3].empty() && !parts[1].empty()) {
            cut = run.size() - 1;
        }
        if (cut > 0) {
            out.append(text.substr(copied, at - copied));
            out.append(redacted);
            copied = at + cut;
        }
        // The run is skipped whole even when nothing was cut, so a later part that starts with the
        // same prefix is not taken for a token of its own.
        i = end;
    }
    out.append(text.substr(copied));
    return out;
}

// The metrics agent's token and enrolment code are named by their prefix
// wherever they stand, not only after a scheme word or a secret name.
bool base64url_char(char c) {
    return ascii_alnum(c) || c == '-' || c == '_';
}

std::string agent_secrets(std::string_view text) {
    constexpr std::size_t kShortest = 22;
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto token = text.find("pelko_agent_", i);
        const auto code = text.find("pelko_enrol_", i);
        // npos is the largest value of its type, so the smaller of the two is the nearer match, or
        // the only one. It is npos just when neither prefix is left.
        const auto at = std::min(token, code);
        if (at == std::string_view::npos) {
            break;
        }
        // Both prefixes are 12 characters long. One of another length would need its own offset
        // here and in the length test below.
        std::size_t end = at + 12;
        while (end < text.size() && base64url_char(text[end])) {
            ++end;
        }
        if ((at > 0 && ascii_alnum(text[at - 1])) || end - (at + 12) < kShortest) {
            i = at + 1;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        out.append(redacted);
        copied = end;
        i = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

// Runs the passes in a fixed order. Each intermediate string has a name or lives to the end of its
// statement, because the passes take views and do not own their input.
std::string redact_text(std::string_view text) {
    if (whole_text_secret(text)) {
        return std::string(redacted);
    }
    auto agents = agent_secrets(text);
    auto step2 = web_hooks(address_credentials(agents));
    auto step3 = authorization_words(step2);
    auto step4 = secret_pairs(step3);
    return web_tokens(step4);
}

}  // namespace hub::fleet::events::redaction::text
