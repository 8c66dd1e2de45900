#include "fleet/builds/command_options.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "fleet/events/redaction/names.hpp"

namespace hub::fleet::builds::command_options {

namespace {

namespace names = events::redaction::names;

constexpr std::string_view kMarker = "[redacted]";

// One shell word: where it stands in the text, and its characters as the
// shell reads them (quotes and escapes undone), each with where it stands.
struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
    std::vector<std::size_t> at;
};

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<Word> shell_words(std::string_view text) {
    std::vector<Word> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            break;
        }
        Word w;
        w.begin = i;
        const auto keep = [&](std::size_t k) {
            w.text.push_back(text[k]);
            w.at.push_back(k);
        };
        char quote = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (quote == '\'') {
                if (c == '\'') {
                    quote = 0;
                } else {
                    keep(i);
                }
                ++i;
            } else if (quote == '"') {
                if (c == '"') {
                    quote = 0;
                    ++i;
                } else if (c == '\\' && i + 1 < text.size() &&
                           std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
                    keep(i + 1);
                    i += 2;
                } else {
                    keep(i++);
                }
            } else if (blank(c)) {
                break;
            } else if (c == '\'' || c == '"') {
                quote = c;
                ++i;
            } else if (c == '\\' && i + 1 < text.size()) {
                keep(i + 1);
                i += 2;
            } else {
                keep(i++);
            }
        }
        w.end = i;
        out.push_back(std::move(w));
    }
    return out;
}

// A word that ends one command and begins the next: |, ||, &&, ;, &.
bool is_operator(const Word& w) {
    return !w.text.empty() && w.end - w.begin == w.text.size() &&
           w.text.find_first_not_of("|&;") == std::string::npos;
}

// Whether the word at `k` can be the value of the option before it: there
// is one, and it neither ends the command nor is a long option itself.
bool takes_value(const std::vector<Word>& words, std::size_t k) {
    return k < words.size() && !is_operator(words[k]) && !words[k].text.starts_with("--");
}

bool one_of(const auto& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The words that follow an option's name where a help or error text names
// it ("the --token option is deprecated", "--password must be set"): the
// option is spoken of there, not given a value.
constexpr std::array<std::string_view, 32> kProseWords = {
    "option", "options", "flag", "flags",  "argument", "arguments", "parameter", "parameters",
    "switch", "is",      "are",  "was",    "were",     "be",        "has",       "have",
    "must",   "should",  "can",  "cannot", "will",     "may",       "requires",  "and",
    "or",     "not",     "to",   "for",    "with",     "instead",   "in",        "of"};

bool spoken_of(const Word& value) {
    std::string lower = value.text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return one_of(kProseWords, lower);
}

// A space-separated list as its words.
std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from < list.size()) {
        const std::size_t space = std::min(list.find(' ', from), list.size());
        if (space > from) {
            out.push_back(list.substr(from, space - from));
        }
        from = space + 1;
    }
    return out;
}

// Whether a space-separated list holds the word.
bool listed(std::string_view list, std::string_view word) {
    for (std::size_t from = 0; from < list.size();) {
        const std::size_t space = std::min(list.find(' ', from), list.size());
        if (list.substr(from, space - from) == word) {
            return true;
        }
        from = space + 1;
    }
    return false;
}

std::string_view program(const Word& w) {
    const std::string_view t = w.text;
    const std::size_t slash = t.rfind('/');
    return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// The word's characters from `from` on, when there are any; the quotes
// around them stay.
void mask_from(const Word& w, std::size_t from, std::vector<Span>& spans) {
    if (from < w.at.size()) {
        spans.push_back({w.at[from], w.at.back() + 1});
    }
}

enum class Part {
    Whole,         // the value is the secret
    AfterColon,    // user:secret
    AfterPercent,  // user%secret
    AfterComma,    // user,secret
};

void mask_value(const Word& w, std::size_t from, Part part, std::vector<Span>& spans) {
    if (part == Part::Whole) {
        mask_from(w, from, spans);
        return;
    }
    const char sep = part == Part::AfterColon ? ':' : part == Part::AfterPercent ? '%' : ',';
    const std::size_t at = w.text.find(sep, from);
    if (at != std::string::npos) {
        mask_from(w, at + 1, spans);
    }
}

constexpr std::array<std::string_view, 5> kNoSecretFirstWords = {"no", "ask", "with", "prompt",
                                                                 "use"};
constexpr std::array<std::string_view, 9> kSecretLastWords = {
    "password", "passwd", "passphrase", "passcode", "pass", "pwd", "token", "secret", "bearer"};

// The long options whose value is a secret: their last word names one
// (--password, --registry-token, --client-secret, --oauth2-bearer), or they
// end in an API or secret key. Flags that only say where a secret comes
// from (--password-stdin, --token-file) or that none is wanted
// (--no-password, --ask-pass) take no secret.
bool secret_option(std::string_view name) {
    const std::vector<std::string> w = names::words(name);
    if (w.empty() || one_of(kNoSecretFirstWords, w.front())) {
        return false;
    }
    if (one_of(kSecretLastWords, w.back())) {
        return true;
    }
    const std::string n = names::joined(w);
    return n.ends_with("apikey") || n.ends_with("secretkey") || n.ends_with("authkey");
}

// The tools whose short options take a password, and how, each list
// space-separated; a program stands in one row only.
struct ToolRow {
    std::string_view programs;
    std::string_view subcommand;  // that must come first, when not empty
    bool wrapper;                 // its own options end at its first other word
    bool clusters;                // one-letter flags may be written together (-fsSu)
    std::string_view spaced;      // options whose value is the next word
    std::string_view attached;    // option prefixes whose value follows in the word
    Part part;
};

constexpr std::array<ToolRow, 18> kTools = {{
    {"docker podman nerdctl buildah skopeo helm oras az finch", "login", false, false, "-p", "-p",
     Part::Whole},
    {"mysql mysqldump mysqladmin mysqlimport mysqlcheck mysqlshow mysqlpump mysqlbinlog mysqlslap "
     "mariadb mariadb-dump mariadb-admin mariadb-import mariadb-check mariadb-show "
     "mariadb-binlog mariadb-slap",
     "", false, false, "", "-p", Part::Whole},
    {"sshpass", "", true, false, "-p", "-p", Part::Whole},
    {"curl", "", false, true, "-u -U --user --proxy-user",
     "-u -U --user= --proxy-user=", Part::AfterColon},
    {"redis-cli", "", false, false, "-a", "-a", Part::Whole},
    {"mongo mongosh mongodump mongorestore mongoexport mongoimport mongostat mongotop mongofiles",
     "", false, false, "-p", "-p", Part::Whole},
    {"smbclient rpcclient smbcacls smbget", "", false, false, "-U --user",
     "-U --user=", Part::AfterPercent},
    {"zip unzip zipcloak", "", false, false, "-P", "-P", Part::Whole},
    {"7z 7za 7zr 7zz", "", false, false, "", "-p", Part::Whole},
    {"rar unrar", "", false, false, "", "-hp -p", Part::Whole},
    {"twine", "", false, false, "-p", "-p", Part::Whole},
    {"ssh-keygen", "", false, false, "-N -P", "-N -P", Part::Whole},
    {"ldapsearch ldapadd ldapmodify ldapdelete ldapmodrdn ldapcompare ldapwhoami ldappasswd "
     "ldapexop",
     "", false, false, "-w", "-w", Part::Whole},
    {"sqlcmd bcp", "", false, false, "-P", "-P", Part::Whole},
    {"keytool jarsigner", "", false, false,
     "-storepass -keypass -srcstorepass -deststorepass -srckeypass -destkeypass", "", Part::Whole},
    {"openssl", "", false, false, "-k", "", Part::Whole},
    {"lftp", "", false, false, "-u", "", Part::AfterComma},
    {"xfreerdp xfreerdp3 wlfreerdp sdl-freerdp sdl-freerdp3", "", false, false, "",
     "/p:", Part::Whole},
}};

// One row with its option lists split into words.
struct Tool {
    std::string_view subcommand;
    bool wrapper;
    bool clusters;
    std::vector<std::string_view> spaced;
    std::vector<std::string_view> attached;
    Part part;
};

// The tool a program's name stands for, if any. Every word of a line is
// looked up, so the table is split into words once.
const Tool* tool_of(std::string_view program) {
    static const std::unordered_map<std::string_view, Tool> by_program = [] {
        std::unordered_map<std::string_view, Tool> out;
        for (const ToolRow& row : kTools) {
            const Tool tool{.subcommand = row.subcommand,
                            .wrapper = row.wrapper,
                            .clusters = row.clusters,
                            .spaced = split_list(row.spaced),
                            .attached = split_list(row.attached),
                            .part = row.part};
            for (std::string_view name : split_list(row.programs)) {
                out.emplace(name, tool);
            }
        }
        return out;
    }();
    const auto it = by_program.find(program);
    return it == by_program.end() ? nullptr : &it->second;
}

bool letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Whether the word is a spaced option of the tool, alone or as the last of
// a cluster of one-letter flags (curl's -fsSu).
bool spaced_option(const Tool& tool, std::string_view w) {
    if (one_of(tool.spaced, w)) {
        return true;
    }
    if (!tool.clusters || w.size() <= 2 || w[0] != '-' || !letters(w.substr(1))) {
        return false;
    }
    const std::string last{'-', w.back()};
    return one_of(tool.spaced, last);
}

// Where the value begins in a word that holds an attached option, or 0.
std::size_t attached_value(const Tool& tool, std::string_view w) {
    for (std::string_view prefix : tool.attached) {
        if (w.size() > prefix.size() && w.starts_with(prefix)) {
            return prefix.size();
        }
    }
    return 0;
}

// The options of one tool named at `at`, up to the end of its command.
void tool_options(const Tool& tool, const std::vector<Word>& words, std::size_t at,
                  std::vector<Span>& spans) {
    bool after_subcommand = tool.subcommand.empty();
    for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
        const std::string_view w = words[k].text;
        if (!after_subcommand) {
            after_subcommand = w == tool.subcommand;
            continue;
        }
        if (spaced_option(tool, w)) {
            if (takes_value(words, k + 1)) {
                mask_value(words[k + 1], 0, tool.part, spans);
                ++k;
            }
            continue;
        }
        if (const std::size_t value = attached_value(tool, w); value > 0) {
            mask_value(words[k], value, tool.part, spans);
            continue;
        }
        if (tool.wrapper && !w.starts_with('-')) {
            return;
        }
    }
}

// The tools that take a secret as a word in a place of their own: the
// password of htpasswd's batch mode (its third word, or second with -n,
// that writes no file) and the token of vault login (its first). Options
// named in `valued` take the next word; in a tool that takes pairs, a
// KEY=VALUE word is no place of its own (the pair rule sees to its value).
struct PlacedRow {
    std::string_view program;
    std::string_view subcommand;  // that must come first, when not empty
    std::string_view valued;      // options whose value is the next word
    char when;                    // a flag that must be given for a secret to stand, or 0
    char earlier;                 // a flag that moves the secret one place forward, or 0
    std::size_t place;            // the secret's place among the tool's words, from 0
    bool pairs;
};

constexpr std::array<PlacedRow, 2> kPlaced = {{
    {"htpasswd", "", "-C -r", 'b', 'n', 2, false},
    {"vault", "login",
     "-method -path -field -format -address -agent-address -namespace -ns -ca-cert -ca-path "
     "-client-cert -client-key -tls-server-name -wrap-ttl -mfa -header -unlock-key",
     0, 0, 0, true},
}};

// Whether a word of one-letter flags (-bc, -nbB) holds the letter.
bool flags_hold(std::string_view w, char letter) {
    return w.size() > 1 && w[0] == '-' && w[1] != '-' && letters(w.substr(1)) &&
           w.find(letter, 1) != std::string_view::npos;
}

// The option's name with one dash, as vault reads --method as -method.
std::string_view one_dash(std::string_view w) {
    return w.starts_with("--") ? w.substr(1) : w;
}

void positional_secrets(const std::vector<Word>& words, std::size_t at, std::vector<Span>& spans) {
    for (const PlacedRow& row : kPlaced) {
        if (program(words[at]) != row.program) {
            continue;
        }
        bool after_subcommand = row.subcommand.empty();
        bool given = row.when == 0;
        std::size_t place = row.place;
        std::vector<const Word*> placed;
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            const std::string_view w = words[k].text;
            if (!after_subcommand) {
                after_subcommand = w == row.subcommand;
                continue;
            }
            if (w.starts_with('-')) {
                const std::string_view name = one_dash(w.substr(0, w.find('=')));
                if (w.find('=') == std::string_view::npos && listed(row.valued, name)) {
                    ++k;
                }
                given = given || flags_hold(w, row.when);
                if (row.earlier != 0 && flags_hold(w, row.earlier) && place > 0) {
                    --place;
                }
                continue;
            }
            if (row.pairs && w.find('=') != std::string_view::npos) {
                continue;
            }
            placed.push_back(&words[k]);
        }
        if (given && place < placed.size()) {
            mask_from(*placed[place], 0, spans);
        }
    }
}

// The tools that set named values from their command line, a name and then
// its value (aws configure set NAME VALUE, rclone config create REMOTE TYPE
// NAME VALUE...): the value of a secret-named name is a secret. The path
// is the tool's words that come first, in order.
struct SetterRow {
    std::string_view programs;
    std::string_view path;
};

constexpr std::array<SetterRow, 5> kSetters = {{
    {"aws", "configure set"},
    {"rclone", "config create"},
    {"rclone", "config update"},
    {"rclone", "config password"},
    {"npm pnpm yarn", "config set"},
}};

void setter_values(const std::vector<Word>& words, std::size_t at, std::vector<Span>& spans) {
    for (const SetterRow& row : kSetters) {
        if (!listed(row.programs, program(words[at]))) {
            continue;
        }
        const std::vector<std::string_view> path = split_list(row.path);
        std::size_t matched = 0;
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            const std::string_view w = words[k].text;
            if (w.starts_with('-')) {
                continue;
            }
            if (matched < path.size()) {
                // Before the path, global options and their values may stand;
                // once it begins, its words follow one another.
                if (w == path[matched]) {
                    ++matched;
                } else if (matched > 0) {
                    break;
                }
                continue;
            }
            if (w.find('=') == std::string_view::npos &&
                names::secrecy(w) != names::Secrecy::Plain && takes_value(words, k + 1)) {
                mask_from(words[k + 1], 0, spans);
                ++k;
            }
        }
    }
}

// What an echo or printf writes into the pipe of a command that reads its
// password from standard input.
void piped_password(const std::vector<Word>& words, std::size_t reader, std::vector<Span>& spans) {
    std::size_t pipe = reader;
    while (pipe > 0 && !is_operator(words[pipe - 1])) {
        --pipe;
    }
    if (pipe == 0 || words[pipe - 1].text != "|") {
        return;
    }
    std::size_t stage = pipe - 1;
    while (stage > 0 && !is_operator(words[stage - 1])) {
        --stage;
    }
    for (std::size_t k = stage; k + 1 < pipe; ++k) {
        if (program(words[k]) != "echo" && program(words[k]) != "printf") {
            continue;
        }
        for (std::size_t v = k + 1; v + 1 < pipe; ++v) {
            const std::string_view w = words[v].text;
            if (!w.starts_with('-') && w.find('%') == std::string_view::npos) {
                mask_from(words[v], 0, spans);
            }
        }
        return;
    }
}

}  // namespace

std::string redact(std::string_view text) {
    const std::vector<Word> words = shell_words(text);
    std::vector<Span> spans;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const Word& word = words[k];
        const std::string_view w = word.text;
        if (w == "--password-stdin" || w == "--pass-stdin") {
            piped_password(words, k, spans);
        } else if (w.size() > 2 && w.starts_with("--")) {
            const std::size_t equals = w.find('=');
            if (!secret_option(
                    w.substr(2, equals == std::string_view::npos ? w.npos : equals - 2))) {
                // Not a secret's option.
            } else if (equals != std::string_view::npos) {
                mask_from(word, equals + 1, spans);
            } else if (takes_value(words, k + 1) && !spoken_of(words[k + 1])) {
                mask_from(words[k + 1], 0, spans);
            }
        }
        positional_secrets(words, k, spans);
        setter_values(words, k, spans);
        if (const Tool* tool = tool_of(program(word))) {
            tool_options(*tool, words, k, spans);
        }
    }
    if (spans.empty()) {
        return std::string(text);
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t copied = 0;
    for (const Span& span : spans) {
        if (span.begin < copied) {
            copied = std::max(copied, span.end);
            continue;
        }
        out.append(text.substr(copied, span.begin - copied));
        out.append(kMarker);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace hub::fleet::builds::command_options
