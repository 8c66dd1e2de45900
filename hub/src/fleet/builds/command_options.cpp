#include "fleet/builds/command_options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fleet/builds/detail/spans.hpp"
#include "fleet/events/redaction/names.hpp"

namespace hub::fleet::builds::command_options {

namespace {

namespace names = events::redaction::names;

constexpr std::string_view kMarker = "[redacted]";

// One shell word: where it stands in the text, and its characters as the
// shell reads them (quotes and escapes undone), each with where it stands.
// In $'...', as bash's trace writes a text with a line break in it, an
// escaped control (\n, \t...) reads as a blank between words.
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
            if (quote == '$') {
                if (c == '\'') {
                    quote = 0;
                    ++i;
                } else if (c == '\\' && i + 1 < text.size()) {
                    if (std::string_view("abefnrtv").find(text[i + 1]) != std::string_view::npos) {
                        w.text.push_back(' ');
                        w.at.push_back(i);
                    } else {
                        keep(i + 1);
                    }
                    i += 2;
                } else {
                    keep(i++);
                }
            } else if (quote == '\'') {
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
            } else if (c == '$' && i + 1 < text.size() &&
                       (text[i + 1] == '\'' || text[i + 1] == '"')) {
                quote = text[i + 1] == '\'' ? '$' : '"';
                i += 2;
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

// What stands glued before a program's name where a line holds a command
// in other words: a path's folders, a logger's msg=, a label's colon, a
// name in brackets ([cmd]), a backquote, a quote, bracket or brace that
// opens a list or a JSON string.
constexpr std::string_view kGlue = "/=:[](){}`'\",;|&<>";

std::string_view program(const Word& w) {
    const std::string_view t = w.text;
    const std::size_t glue = t.find_last_of(kGlue);
    return glue == std::string_view::npos ? t : t.substr(glue + 1);
}

using detail::Span;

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
    Logon,         // user/secret@database, or user/secret
    Auth,          // user:secret, or a token alone
};

void mask_value(const Word& w, std::size_t from, Part part, std::vector<Span>& spans) {
    if (part == Part::Whole) {
        mask_from(w, from, spans);
        return;
    }
    if (part == Part::Logon) {
        // Without a user before the slash there is no password after it
        // (sqlplus / as sysdba, sqlplus /nolog).
        const std::size_t slash = w.text.find('/', from);
        if (slash == std::string::npos || slash == from || slash + 1 == w.text.size()) {
            return;
        }
        const std::size_t at = w.text.rfind('@');
        const std::size_t end = at == std::string::npos || at < slash ? w.text.size() : at;
        if (end > slash + 1) {
            spans.push_back({w.at[slash + 1], w.at[end - 1] + 1});
        }
        return;
    }
    if (part == Part::Auth) {
        const std::size_t colon = w.text.find(':', from);
        mask_from(w, colon == std::string::npos ? from : colon + 1, spans);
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
// The last words of the options that take a user and a password joined
// by a colon (skopeo's --dest-creds, podman's --creds).
constexpr std::array<std::string_view, 2> kCredsLastWords = {"cred", "credential"};

// The options whose value is a secret, and which part of it: their last
// word names one (--password, --registry-token, --client-secret,
// --oauth2-bearer), or they end in an API or secret key, or they take
// user:password (--creds). Flags that only say where a secret comes from
// (--password-stdin, --token-file) or that none is wanted (--no-password,
// --ask-pass) take no secret.
std::optional<Part> secret_option(std::string_view name) {
    const std::vector<std::string> w = names::words(name);
    if (w.empty() || one_of(kNoSecretFirstWords, w.front())) {
        return std::nullopt;
    }
    if (one_of(kSecretLastWords, w.back())) {
        return Part::Whole;
    }
    if (one_of(kCredsLastWords, w.back())) {
        return Part::AfterColon;
    }
    const std::string n = names::joined(w);
    if (n.ends_with("apikey") || n.ends_with("secretkey") || n.ends_with("authkey")) {
        return Part::Whole;
    }
    return std::nullopt;
}

// A one-dash option of a whole name (influx -password, nuget -ApiKey), not
// a cluster of one-letter flags nor a short option with its value run on
// (mysql -pPASS, p4 -Ppassword): the name is in small letters throughout,
// or begins with a capital and holds only letters and digits, and names a
// secret as a long option's would.
std::optional<Part> one_dash_secret(std::string_view name) {
    const auto small = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
    const bool whole_name =
        name.size() >= 2 &&
        (std::all_of(name.begin(), name.end(), small) ||
         (capital(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
              return capital(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
          })));
    return whole_name ? secret_option(name) : std::nullopt;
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

constexpr std::array<ToolRow, 26> kTools = {{
    {"docker podman nerdctl buildah skopeo helm oras az finch crane cosign", "login", false, false,
     "-p", "-p", Part::Whole},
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
    // doctl's access token and p4's password are global options.
    {"doctl", "", false, false, "-t", "-t", Part::Whole},
    {"p4", "", false, false, "-P", "-P", Part::Whole},
    // dotnet nuget push's API keys, and the password of a source added.
    {"dotnet", "nuget", false, false, "-k -sk -p", "", Part::Whole},
    // HTTPie's credentials: user:password, or a token alone with its
    // bearer type.
    {"http https", "", false, false, "-a --auth", "-a --auth=", Part::Auth},
    {"rdesktop", "", false, false, "-p", "-p", Part::Whole},
    // Snowflake's client takes its port by -p, and a password written
    // there in its place is masked all the same.
    {"snowsql", "", false, false, "-p", "-p", Part::Whole},
    // macOS's keychains: the password of one unlocked, made or changed, of
    // an item added (-w), and the passphrase of a file imported; altool's
    // app-specific password.
    {"security", "", false, false, "-p -P -w", "", Part::Whole},
    {"xcrun", "altool", false, false, "-p", "", Part::Whole},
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

// Which places of a line's words a reading has passed in which of its
// states, so that a reading that comes to a place in a state another
// reading of the same kind has already passed stops there: what it would
// find from there on has been found, and every word is read a bounded
// number of times however many tools a line names.
class Passed {
  public:
    explicit Passed(std::size_t words) : states_(words + 1, 0) {}
    // Whether the place is new in this state (one of eight); it is passed
    // from now on.
    bool first(std::size_t at, unsigned state) {
        const auto bit = static_cast<std::uint8_t>(1u << state);
        if ((states_[at] & bit) != 0) {
            return false;
        }
        states_[at] |= bit;
        return true;
    }

  private:
    std::vector<std::uint8_t> states_;
};

// The options of one tool named at `at`, up to the end of its command.
void tool_options(const Tool& tool, const std::vector<Word>& words, std::size_t at, Passed& passed,
                  std::vector<Span>& spans) {
    bool after_subcommand = tool.subcommand.empty();
    for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
        if (!passed.first(k, after_subcommand ? 1 : 0)) {
            return;
        }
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
// that writes no file), the token of vault login and cargo login (their
// first), nuget's API key (after the package it pushes) and the logon of
// Oracle's tools (user/password@database). Options named in `valued` take
// the next word; in a tool that takes pairs, a NAME=VALUE word is no place
// of its own (the pair rule sees to its value). Some tools read their
// options and subcommands in any letter case. The MinIO client's alias
// takes an access key and then its secret.
struct PlacedRow {
    std::string_view programs;
    std::string_view subcommand;  // the words that must come first, in order, when not empty
    std::string_view valued;      // options whose value is the next word
    char when;                    // a flag that must be given for a secret to stand, or 0
    char earlier;                 // a flag that moves the secret one place forward, or 0
    std::size_t place;            // the secret's place among the tool's words, from 0
    bool pairs;
    bool any_case;
    Part part;
};

constexpr std::array<PlacedRow, 9> kPlaced = {{
    {"htpasswd", "", "-C -r", 'b', 'n', 2, false, false, Part::Whole},
    {"vault", "login",
     "-method -path -field -format -address -agent-address -namespace -ns -ca-cert -ca-path "
     "-client-cert -client-key -tls-server-name -wrap-ttl -mfa -header -unlock-key",
     0, 0, 0, true, false, Part::Whole},
    {"cargo", "login", "-registry -color -config -Z", 0, 0, 0, false, false, Part::Whole},
    {"nuget nuget.exe", "push",
     "-source -src -s -symbolsource -ss -timeout -t -configfile -verbosity -apikey -symbolapikey",
     0, 0, 1, false, true, Part::Whole},
    {"nuget nuget.exe", "setapikey", "-source -src -s -configfile -verbosity", 0, 0, 0, false, true,
     Part::Whole},
    {"sqlplus sqlldr exp imp expdp impdp", "", "-c -m -r", 0, 0, 0, true, true, Part::Logon},
    {"mc mcli", "alias set", "-api -path", 0, 0, 3, false, false, Part::Whole},
    {"mc mcli", "config host add", "-api -lookup", 0, 0, 3, false, false, Part::Whole},
    // PowerShell's plain text made a secure string, its first word (or its
    // -String).
    {"convertto-securestring", "", "-key -securekey", 0, 0, 0, false, true, Part::Whole},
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

std::string lowered(std::string_view w) {
    std::string out(w);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

// NAME=VALUE, NAME a plain name (password=..., directory=...); an Oracle
// connect descriptor holds '=' after other characters.
bool is_pair(std::string_view w) {
    const std::size_t equals = w.find('=');
    return equals != std::string_view::npos && equals > 0 &&
           std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-';
           });
}

// How much further a row's words count from the places after its
// subcommand: each place leads to the next word it reads (the one after an
// option that takes a value, else the next), and from each place on, up to
// the end of the command, the row's reading finds whether its flag is
// given, how often the flag that moves the secret forward stands, and its
// first words. Places are filled from the line's end back, once, so that
// every word of the tool named anywhere in a line is answered from them.
struct PlacedReading {
    static constexpr std::size_t kWords = 4;  // more than any row's place
    std::vector<bool> given;
    std::vector<std::uint8_t> earlier;                    // up to kWords
    std::vector<std::array<std::int32_t, kWords>> words;  // -1 for none
    std::vector<std::int32_t> path_start;  // where the subcommand's first word next stands
};

PlacedReading placed_reading(const PlacedRow& row, const std::vector<Word>& words) {
    const std::size_t n = words.size();
    PlacedReading r{std::vector<bool>(n + 2, row.when == 0), std::vector<std::uint8_t>(n + 2, 0),
                    std::vector<std::array<std::int32_t, PlacedReading::kWords>>(n + 2),
                    std::vector<std::int32_t>(n + 2, -1)};
    const std::vector<std::string_view> path = split_list(row.subcommand);
    for (auto& w : r.words) {
        w.fill(-1);
    }
    for (std::size_t k = n; k-- > 0;) {
        if (is_operator(words[k])) {
            continue;  // the command ends here: nothing after it counts
        }
        const std::string w = row.any_case ? lowered(words[k].text) : words[k].text;
        if (!path.empty()) {
            r.path_start[k] = w == path[0] ? static_cast<std::int32_t>(k) : r.path_start[k + 1];
        }
        std::size_t next = k + 1;
        bool placed = false;
        bool given = false;
        bool earlier = false;
        if (w.starts_with('-')) {
            const std::string_view name = one_dash(std::string_view(w).substr(0, w.find('=')));
            if (w.find('=') == std::string::npos && listed(row.valued, name)) {
                next = k + 2;
            }
            given = flags_hold(w, row.when);
            earlier = row.earlier != 0 && flags_hold(w, row.earlier);
        } else if (!(row.pairs && is_pair(w))) {
            placed = true;
        }
        next = std::min(next, n);
        r.given[k] = r.given[next] || given;
        r.earlier[k] = static_cast<std::uint8_t>(
            std::min<std::size_t>(PlacedReading::kWords, r.earlier[next] + (earlier ? 1 : 0)));
        if (placed) {
            r.words[k][0] = static_cast<std::int32_t>(k);
            std::copy(r.words[next].begin(), r.words[next].end() - 1, r.words[k].begin() + 1);
        } else {
            r.words[k] = r.words[next];
        }
    }
    return r;
}

// The secret of a placed row's tool named at `at`: before the subcommand
// other words may stand (global options and their values); once it begins,
// its words follow one another.
void positional_secret(const PlacedRow& row, const PlacedReading& r, const std::vector<Word>& words,
                       std::size_t at, std::vector<Span>& spans) {
    const std::vector<std::string_view> path = split_list(row.subcommand);
    std::size_t from = at + 1;
    if (!path.empty()) {
        const std::int32_t first = r.path_start[at + 1];
        if (first < 0) {
            return;
        }
        from = static_cast<std::size_t>(first) + 1;
        for (std::size_t p = 1; p < path.size(); ++p, ++from) {
            if (from >= words.size() || is_operator(words[from])) {
                return;
            }
            const std::string w = row.any_case ? lowered(words[from].text) : words[from].text;
            if (w != path[p]) {
                return;
            }
        }
    }
    if (from >= words.size() || is_operator(words[from]) || !r.given[from]) {
        return;
    }
    const std::size_t place = row.place > r.earlier[from] ? row.place - r.earlier[from] : 0;
    const std::int32_t word = r.words[from][place];
    if (word >= 0) {
        mask_value(words[static_cast<std::size_t>(word)], 0, row.part, spans);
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

// `passed` holds one place per row and word, in the state of how many of
// the path's words have been read.
void setter_values(const std::vector<Word>& words, std::size_t at, std::vector<Passed>& passed,
                   std::vector<Span>& spans) {
    for (std::size_t r = 0; r < kSetters.size(); ++r) {
        const SetterRow& row = kSetters[r];
        if (!listed(row.programs, program(words[at]))) {
            continue;
        }
        const std::vector<std::string_view> path = split_list(row.path);
        std::size_t matched = 0;
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            if (!passed[r].first(k, static_cast<unsigned>(matched))) {
                break;
            }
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
// `start` is where the reader's command begins; every reader of one command
// finds the same.
void piped_password(const std::vector<Word>& words, std::size_t start, std::vector<Span>& spans) {
    const std::size_t pipe = start;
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

// What a here-string gives the command that reads its password from
// standard input
// (gh auth login --with-token <<< TOKEN), the reader's command beginning at
// `start`.
void here_string(const std::vector<Word>& words, std::size_t start, std::vector<Span>& spans) {
    for (std::size_t k = start; k < words.size() && !is_operator(words[k]); ++k) {
        const std::string_view w = words[k].text;
        if (w == "<<<") {
            if (k + 1 < words.size() && !is_operator(words[k + 1])) {
                mask_from(words[k + 1], 0, spans);
            }
        } else if (w.starts_with("<<<")) {
            mask_from(words[k], 3, spans);
        }
    }
}

// The flags that make a command read its password or token from standard
// input, whatever the program.
constexpr std::array<std::string_view, 3> kStdinFlags = {"--password-stdin", "--pass-stdin",
                                                         "--with-token"};
// sudo's options that take the next word as their value.
constexpr std::string_view kSudoValued = "-u -g -h -p -C -U -r -t -D -T -R";

// Whether sudo at `at` reads its password from standard input (-S), among
// the options before the command it runs. What the options from a place on
// tell is kept in `known` (0 not yet read, 1 no, 2 yes), so that the
// options after many a sudo are read once.
bool sudo_reads_stdin(const std::vector<Word>& words, std::size_t at,
                      std::vector<std::uint8_t>& known) {
    std::vector<std::size_t> read;
    bool yes = false;
    for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
        if (known[k] != 0) {
            yes = known[k] == 2;
            break;
        }
        read.push_back(k);
        const std::string_view w = words[k].text;
        if (!w.starts_with('-') || w == "--") {
            break;
        }
        if (flags_hold(w, 'S') || w == "--stdin") {
            yes = true;
            break;
        }
        if (listed(kSudoValued, w)) {
            ++k;
        }
    }
    for (std::size_t k : read) {
        known[k] = yes ? 2 : 1;
    }
    return yes;
}

// The shells whose -c takes a command line as its value, and their options
// that take the next word.
constexpr std::string_view kShells = "sh bash dash zsh ksh mksh ash yash fish csh tcsh";
constexpr std::string_view kShellValued = "-o +o -O +O";
// su and runuser run their -c (or --command) through the user's shell; the
// flags that may stand in one word before the c, and its command after it
// (-c'...', -lc'...'). They read a long option by any start of it that no
// other option has (--comm, --c), from the shortest one on.
constexpr std::string_view kSwitchUsers = "su runuser";
constexpr std::string_view kSwitchUserFlags = "flmpP";
struct LongOption {
    std::string_view name;
    std::size_t shortest;
};
constexpr std::array<LongOption, 2> kSwitchUserCommands = {
    {{"--command", 3}, {"--session-command", 4}}};
// PowerShell runs the value of -Command (or -c, or the start of -Command
// from -com on: it reads its options by any unambiguous start, in any
// case); these of its options take the next word.
constexpr std::string_view kPowerShells = "pwsh pwsh.exe powershell powershell.exe";
constexpr std::string_view kPowerShellValued =
    "-executionpolicy -ex -ep -workingdirectory -wd -windowstyle -w -outputformat -of "
    "-inputformat -if -configurationname -settingsfile -custompipename -version -v";
constexpr std::string_view kPowerShellCommand = "-command";
constexpr std::size_t kPowerShellCommandStart = 4;
// cmd runs what follows its /c (or /k) as a command line, also where it
// runs on into it (/c"...").
constexpr std::string_view kCmds = "cmd cmd.exe";
constexpr std::string_view kCmdRuns = "/c /k";
// How deep command lines inside command lines are read.
constexpr int kMostDepth = 4;

// ssh's options that take the next word as their value: its first other
// word is the host, and the words after it the command run there.
constexpr std::string_view kSshValued =
    "-B -b -c -D -E -e -F -I -i -J -L -l -m -O -o -p -Q -R -S -W -w";

// A word of a command line that is a command line itself, and where in the
// word it begins.
struct CommandLine {
    const Word* word;
    std::size_t from;
};

// Where su's command begins in a word of its flags that ends in c or runs
// on into the command (-c, -lc, -c'...'): the word's size when the command
// is the next word; none when the word is no such flag.
std::optional<std::size_t> switch_user_command(std::string_view w) {
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') {
        return std::nullopt;
    }
    std::size_t k = 1;
    while (k < w.size() && w[k] != 'c' && kSwitchUserFlags.find(w[k]) != std::string_view::npos) {
        ++k;
    }
    if (k == w.size() || w[k] != 'c') {
        // The flags a word holds before the c may be any letters (-xc).
        return flags_hold(w, 'c') && w.ends_with('c') ? std::optional(w.size()) : std::nullopt;
    }
    return k + 1;
}

// The states in which the readings of command lines pass a place.
enum Through : unsigned {
    kShellOptions,
    kShellOptionsGivenC,
    kSwitchUserWords,
    kPowerShellOptions,
    kCmdOptions,
    kSshOptions,
    kRunWords,  // after eval, or after ssh's host: every word runs
};

// The words that a shell, su, PowerShell, cmd, eval or ssh at `at` runs as
// command lines. A reading that comes to a place another one has passed in
// the same state stops: that one has given its words.
std::vector<CommandLine> command_lines(const std::vector<Word>& words, std::size_t at,
                                       Passed& passed) {
    const std::string_view name = program(words[at]);
    std::vector<CommandLine> out;
    const auto next_word = [&](std::size_t k) {
        if (k + 1 < words.size() && !is_operator(words[k + 1])) {
            out.push_back({&words[k + 1], 0});
        }
    };
    if (listed(kShells, name)) {
        bool given = false;
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            if (!passed.first(k, given ? kShellOptionsGivenC : kShellOptions)) {
                break;
            }
            const std::string_view w = words[k].text;
            if (w == "--") {
                continue;
            }
            if (w.starts_with('-') || w.starts_with('+')) {
                if (listed(kShellValued, w)) {
                    ++k;
                }
                given = given || flags_hold(w, 'c');
                continue;
            }
            if (given) {
                out.push_back({&words[k], 0});
            }
            break;
        }
    } else if (listed(kSwitchUsers, name)) {
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            if (!passed.first(k, kSwitchUserWords)) {
                break;
            }
            const std::string_view w = words[k].text;
            const std::string_view option = w.substr(0, w.find('='));
            if (std::any_of(kSwitchUserCommands.begin(), kSwitchUserCommands.end(),
                            [&](const LongOption& o) {
                                return option.size() >= o.shortest && o.name.starts_with(option);
                            })) {
                if (option.size() < w.size()) {
                    out.push_back({&words[k], option.size() + 1});
                } else {
                    next_word(k);
                }
                break;
            }
            if (const auto from = switch_user_command(w)) {
                if (*from < w.size()) {
                    out.push_back({&words[k], *from});
                } else {
                    next_word(k);
                }
                break;
            }
        }
    } else if (listed(kPowerShells, lowered(name))) {
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            if (!passed.first(k, kPowerShellOptions)) {
                break;
            }
            const std::string w = lowered(words[k].text);
            if (w == "-c" ||
                (w.size() >= kPowerShellCommandStart && kPowerShellCommand.starts_with(w))) {
                next_word(k);
                break;
            }
            if (!w.starts_with('-')) {
                break;
            }
            if (listed(kPowerShellValued, w)) {
                ++k;
            }
        }
    } else if (listed(kCmds, lowered(name))) {
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            if (!passed.first(k, kCmdOptions)) {
                break;
            }
            const std::string w = lowered(words[k].text);
            if (listed(kCmdRuns, w)) {
                next_word(k);
                break;
            }
            if (w.size() > 2 && listed(kCmdRuns, w.substr(0, 2))) {
                out.push_back({&words[k], 2});
                break;
            }
            if (!w.starts_with('/')) {
                break;
            }
        }
    } else if (name == "eval" || name == "ssh") {
        bool host = name == "eval";
        for (std::size_t k = at + 1; k < words.size() && !is_operator(words[k]); ++k) {
            if (!passed.first(k, host ? kRunWords : kSshOptions)) {
                break;
            }
            const std::string_view w = words[k].text;
            if (!host && w.starts_with('-')) {
                if (listed(kSshValued, w)) {
                    ++k;
                }
                continue;
            }
            if (host) {
                out.push_back({&words[k], 0});
            }
            host = true;
        }
    }
    return out;
}

void find_spans(std::string_view text, int depth, std::vector<Span>& spans);

// Whether a word names a secret (private-key, preshared-key, password).
bool names_secret(std::string_view w) {
    return !w.starts_with('-') && w.find_first_of("=:/<") == std::string_view::npos &&
           names::secrecy(w) != names::Secrecy::Plain;
}

// What a process substitution given where a secret is named writes (wg set
// wg0 private-key <(echo KEY)): the file it stands for holds the secret, so
// the words that echo or printf writes into it are masked, up to its close.
void substituted_secret(const std::vector<Word>& words, std::size_t at, std::vector<Span>& spans) {
    if (at + 1 >= words.size() || !names_secret(words[at].text)) {
        return;
    }
    const std::string_view opening = words[at + 1].text;
    if (!opening.starts_with("<(")) {
        return;
    }
    const std::string_view writer = opening.substr(2);
    if (writer != "echo" && writer != "printf") {
        return;
    }
    for (std::size_t k = at + 2; k < words.size() && !is_operator(words[k]); ++k) {
        const Word& w = words[k];
        const bool closes = w.text.ends_with(')');
        const std::size_t size = closes ? w.text.size() - 1 : w.text.size();
        if (size > 0 && !w.text.starts_with('-') && w.text.find('%') == std::string::npos) {
            spans.push_back({w.at[0], w.at[size - 1] + 1});
        }
        if (closes) {
            return;
        }
    }
}

// A command line given as one word is a command line of its own: its
// secrets are found as the shell reads it, and masked where its characters
// stand in the word. Deeper than command lines are read, the rest is read
// once more as one line with every quote and backslash taken for a blank,
// so that every tool's password in it is masked all the same (a password
// that holds a quote or a blank may keep its part after it there).
void inner_command(const Word& word, std::size_t from, int depth, std::vector<Span>& spans) {
    if (depth > kMostDepth || from >= word.text.size()) {
        return;
    }
    std::string text = word.text.substr(from);
    if (depth == kMostDepth) {
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '\'' || c == '"' || c == '\\'; },
            ' ');
    }
    std::vector<Span> inner;
    find_spans(text, depth + 1, inner);
    for (const Span& s : inner) {
        spans.push_back({word.at[from + s.begin], word.at[from + s.end - 1] + 1});
    }
}

// A device net use connects (Z:, LPT1:), or * for the next one free.
bool is_device(std::string_view w) {
    return w == "*" ||
           (w.size() >= 2 && w.back() == ':' && std::all_of(w.begin(), w.end() - 1, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            }));
}

// Windows' net takes a password as a word of its own: net use's after the
// share it connects (net use [DEVICE] \\HOST\SHARE PASSWORD /user:NAME, or
// after /user:NAME), net user's after the user's name (net user NAME
// PASSWORD /add); a * asks for it instead. Its options begin with a slash,
// and it reads its words in any case.
void net_password(const std::vector<Word>& words, std::size_t at, std::vector<Span>& spans) {
    const std::string name = lowered(program(words[at]));
    if ((name != "net" && name != "net.exe") || at + 1 == words.size()) {
        return;
    }
    const std::string sub = lowered(words[at + 1].text);
    if (sub != "use" && sub != "user") {
        return;
    }
    // The password stands third at the latest: the words after do not count.
    constexpr std::size_t kMostPlaced = 3;
    std::vector<const Word*> placed;
    for (std::size_t k = at + 2;
         k < words.size() && !is_operator(words[k]) && placed.size() < kMostPlaced; ++k) {
        if (!words[k].text.starts_with('/')) {
            placed.push_back(&words[k]);
        }
    }
    const std::size_t place = sub == "use" && !placed.empty() && is_device(placed[0]->text) ? 2 : 1;
    // net use's share is a \\HOST\SHARE (read as the shell reads it).
    if (sub == "use" && (place > placed.size() || !placed[place - 1]->text.starts_with('\\'))) {
        return;
    }
    if (place < placed.size() && placed[place]->text != "*") {
        mask_from(*placed[place], 0, spans);
    }
}

void find_spans(std::string_view text, int depth, std::vector<Span>& spans) {
    const std::vector<Word> words = shell_words(text);
    // Each reading of words after a word passes each place a bounded number
    // of times, whatever the line repeats.
    std::unordered_map<const Tool*, Passed> tools_passed;
    std::vector<Passed> setters_passed(kSetters.size(), Passed(words.size()));
    std::vector<std::optional<PlacedReading>> placed(kPlaced.size());
    Passed lines_passed(words.size());
    std::vector<std::uint8_t> sudo_known(words.size() + 1, 0);
    // The words read as command lines (from their start) of a shell, su,
    // PowerShell, cmd, eval or ssh before them.
    std::vector<bool> read(words.size(), false);
    // Where the command of the word at hand begins, and whether what a
    // reader of it is given has been masked.
    std::size_t command = 0;
    bool given_masked = false;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const Word& word = words[k];
        const std::string_view w = word.text;
        if (is_operator(word)) {
            command = k + 1;
            given_masked = false;
        }
        // wg pubkey reads a private key, and a secret named for a file
        // that is standard input (private-key /dev/stdin) is read there.
        const bool reader =
            one_of(kStdinFlags, w) ||
            (program(word) == "sudo" && sudo_reads_stdin(words, k, sudo_known)) ||
            (program(word) == "wg" && k + 1 < words.size() && words[k + 1].text == "pubkey") ||
            (k + 1 < words.size() && words[k + 1].text == "/dev/stdin" && names_secret(w));
        substituted_secret(words, k, spans);
        if (reader) {
            if (!given_masked) {
                piped_password(words, command, spans);
                here_string(words, command, spans);
                given_masked = true;
            }
        } else if (w.size() > 2 && w.starts_with('-') && !is_operator(word)) {
            const std::size_t dashes = w.starts_with("--") ? 2 : 1;
            const std::size_t equals = w.find('=');
            const std::string_view name =
                w.substr(dashes, equals == std::string_view::npos ? w.npos : equals - dashes);
            const std::optional<Part> part =
                dashes == 2 ? secret_option(name) : one_dash_secret(name);
            if (!part) {
                // Not a secret's option.
            } else if (equals != std::string_view::npos) {
                mask_value(word, equals + 1, *part, spans);
            } else if (takes_value(words, k + 1) && !spoken_of(words[k + 1])) {
                mask_value(words[k + 1], 0, *part, spans);
            }
        }
        for (std::size_t r = 0; r < kPlaced.size(); ++r) {
            const PlacedRow& row = kPlaced[r];
            // A tool that reads its words in any case runs on systems whose
            // file names are in any case too (NuGet.exe).
            const std::string name =
                row.any_case ? lowered(program(word)) : std::string(program(word));
            if (!listed(row.programs, name)) {
                continue;
            }
            if (!placed[r]) {
                placed[r] = placed_reading(row, words);
            }
            positional_secret(row, *placed[r], words, k, spans);
        }
        setter_values(words, k, setters_passed, spans);
        net_password(words, k, spans);
        if (const Tool* tool = tool_of(program(word))) {
            Passed& passed = tools_passed.try_emplace(tool, words.size()).first->second;
            tool_options(*tool, words, k, passed, spans);
        }
        for (const CommandLine& line : command_lines(words, k, lines_passed)) {
            const auto index = static_cast<std::size_t>(line.word - words.data());
            if (line.from == 0 && read[index]) {
                continue;
            }
            inner_command(*line.word, line.from, depth, spans);
            read[index] = true;
        }
    }
    // A word of several words (quoted, or its blanks escaped) is read as a
    // command line of its own wherever it stands: an echoed, logged or
    // labelled command ('Running: mysql -pX', logger "docker login -p X")
    // holds its tool's password as the command itself does.
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k].text.find_first_of(" \t") != std::string::npos && !read[k]) {
            inner_command(words[k], 0, depth, spans);
        }
    }
}

// The characters that a line read flat takes for blanks: quotes, backquotes,
// brackets, braces and commas, so that a command inside a JSON string, an
// argument list (['docker', 'login', '-p', 'X']) or backquotes is read as
// its words; a backslash before one of them goes with it. Two quotes alike
// side by side, escaped or not, stay an empty word. Parentheses stay too: a
// call's name (exp(...)) or a case's pattern (-passwd)) is no command.
constexpr std::string_view kFlatBlanks = "\"'`[]{},";

// The text read flat, when that differs from the text.
std::optional<std::string> flat(std::string_view text) {
    if (text.find_first_of(kFlatBlanks) == std::string_view::npos) {
        return std::nullopt;
    }
    std::string out(text);
    for (std::size_t i = 0; i < out.size();) {
        const std::string_view two = std::string_view(out).substr(i, 2);
        const std::string_view four = std::string_view(out).substr(i, 4);
        if (four == "\\\"\\\"" || four == "\\'\\'") {
            // An escaped empty word (-N \"\") is an empty word too.
            const char quote = four[1];
            out.replace(i, 4, std::string{' ', ' ', quote, quote});
            i += 4;
        } else if (two == "\"\"" || two == "''") {
            i += 2;
        } else if (two.size() == 2 && two[0] == '\\' &&
                   kFlatBlanks.find(two[1]) != std::string_view::npos) {
            out[i++] = ' ';
            out[i++] = ' ';
        } else {
            if (kFlatBlanks.find(out[i]) != std::string_view::npos) {
                out[i] = ' ';
            }
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string redact(std::string_view text) {
    std::vector<Span> spans;
    find_spans(text, 0, spans);
    // Read flat as well, without command lines inside: its characters stand
    // where the text's do.
    if (const auto read_flat = flat(text)) {
        find_spans(*read_flat, kMostDepth + 1, spans);
    }
    return detail::masked(text, std::move(spans), kMarker);
}

}  // namespace hub::fleet::builds::command_options
