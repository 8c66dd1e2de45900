// Reading and writing config.json.

#include "contexts/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include "json/json.hpp"
#include "private_file.hpp"

namespace cli::contexts {
namespace {

using Members = std::vector<const json::Member*>;

// The members of an object of fixed keys, by key; nothing when one of the
// keys it knows is given twice.
std::optional<std::map<std::string_view, const json::Value*>> fixed(
    const json::Object& o, std::initializer_list<std::string_view> keys) {
    // Keys outside the list are skipped, not refused. The map points into o, so o must outlive it.
    std::map<std::string_view, const json::Value*> out;
    for (const json::Member& m : o) {
        for (std::string_view k : keys) {
            if (m.key == k) {
                // emplace refuses a key that is already there, so {"hub": "a", "hub": "b"} gives
                // nothing instead of silently taking one of the two.
                if (!out.emplace(k, &m.value).second) {
                    return std::nullopt;
                }
            }
        }
    }
    return out;
}

// An absent key gives a null pointer, which optional_text and texts both accept as "not given".
const json::Value* member(const std::map<std::string_view, const json::Value*>& m,
                          std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
}

// A text or null; false when the value is neither.
bool optional_text(const json::Value* v, std::optional<std::string>& out) {
    // Absent and null both leave out untouched, so a field of a fresh struct stays unset.
    if (v == nullptr || v->is_null()) {
        return true;
    }
    if (const std::string* s = v->if_string()) {
        out = *s;
        return true;
    }
    return false;
}

// Appends the texts of a list to out. An absent list is fine, but a null is refused here, unlike
// in optional_text. Items before a bad one have already been appended when it returns false, so a
// caller has to drop out then.
bool texts(const json::Value* v, std::vector<std::string>& out) {
    if (v == nullptr) {
        return true;
    }
    const json::Array* a = v->if_array();
    if (a == nullptr) {
        return false;
    }
    for (const json::Value& item : *a) {
        const std::string* s = item.if_string();
        if (s == nullptr) {
            return false;
        }
        out.push_back(*s);
    }
    return true;
}

// Checks the shape alone: a level may be any text, so {"read": "maybe"} passes and its meaning is
// left to whoever uses it. One bad member refuses the whole entry, and parse then refuses the
// whole file.
std::optional<McpPermissions> permissions_of(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    auto m = fixed(*o, {"read", "change", "tools", "toolsets", "write"});
    if (!m) {
        return std::nullopt;
    }
    McpPermissions p;
    if (!optional_text(member(*m, "read"), p.read) ||
        !optional_text(member(*m, "change"), p.change)) {
        return std::nullopt;
    }
    if (const json::Value* tools = member(*m, "tools")) {
        const json::Object* t = tools->if_object();
        if (t == nullptr) {
            return std::nullopt;
        }
        for (const json::Member& tool : *t) {
            const std::string* level = tool.value.if_string();
            if (level == nullptr) {
                return std::nullopt;
            }
            p.tools[tool.key] = *level;  // a name given twice keeps the last
        }
    }
    if (!texts(member(*m, "toolsets"), p.toolsets) || !texts(member(*m, "write"), p.write)) {
        return std::nullopt;
    }
    return p;
}

// Where the text stops being JSON, as a person finds it in an editor: the
// line and the column (in bytes, from 1) and why; empty when it is JSON.
std::string syntax_position(std::string_view text) {
    // The options must match those of parse, or a file refused only for its shape could be
    // reported here as a syntax error.
    json::ReadOptions options;
    options.repeated_keys = true;
    const auto doc = json::parse(text, options);
    if (doc) {
        return {};
    }
    const std::size_t at = std::min(doc.error().offset, text.size());
    const std::string_view before = text.substr(0, at);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fmt::format("line {}, column {}: {}", line, column, json::display(doc.error().kind));
}

}  // namespace

// Gives nothing both for text that is no JSON and for JSON of the wrong shape; load tells the two
// apart through syntax_position. Each of the three top keys may be missing, so "{}" is a valid,
// empty config.
std::optional<Config> parse(std::string_view text) {
    json::ReadOptions options;
    options.repeated_keys = true;
    auto doc = json::parse(text, options);
    if (!doc || !doc->if_object()) {
        return std::nullopt;
    }
    auto top = fixed(*doc->if_object(), {"current", "contexts", "mcp"});
    if (!top) {
        return std::nullopt;
    }
    Config c;
    if (!optional_text(member(*top, "current"), c.current)) {
        return std::nullopt;
    }
    if (const json::Value* contexts = member(*top, "contexts")) {
        const json::Object* o = contexts->if_object();
        if (o == nullptr) {
            return std::nullopt;
        }
        for (const json::Member& m : *o) {
            const json::Object* context = m.value.if_object();
            if (context == nullptr) {
                return std::nullopt;
            }
            // A repeated "hub" leaves keys empty, which ends in the same refusal as a missing one:
            // a context has to name its hub, and as a text.
            auto keys = fixed(*context, {"hub"});
            const json::Value* hub = keys ? member(*keys, "hub") : nullptr;
            if (hub == nullptr || !hub->if_string()) {
                return std::nullopt;
            }
            // Context names are free keys and do not go through fixed, so of two contexts with one
            // name the later wins. The same holds for the origins under "mcp".
            c.contexts[m.key] = Context{*hub->if_string()};
        }
    }
    if (const json::Value* mcp = member(*top, "mcp")) {
        const json::Object* o = mcp->if_object();
        if (o == nullptr) {
            return std::nullopt;
        }
        for (const json::Member& m : *o) {
            auto p = permissions_of(m.value);
            if (!p) {
                return std::nullopt;
            }
            c.mcp[m.key] = std::move(*p);
        }
    }
    return c;
}

// Builds the text from the struct alone. The maps are walked in key order, so names come out
// sorted whatever order the file had. "contexts" is written even when empty, "mcp" only when it
// holds something.
std::string serialise(const Config& config) {
    json::Object top;
    if (config.current) {
        top.insert("current", *config.current);
    }
    json::Object contexts;
    for (const auto& [name, context] : config.contexts) {
        json::Object o;
        o.insert("hub", context.hub);
        contexts.insert(name, std::move(o));
    }
    top.insert("contexts", std::move(contexts));
    if (!config.mcp.empty()) {
        json::Object mcp;
        for (const auto& [origin, p] : config.mcp) {
            json::Object o;
            // Unset levels are left out, not written as null. An origin with nothing set is still
            // written, as an empty object, and so survives a load and save.
            if (p.read) {
                o.insert("read", *p.read);
            }
            if (p.change) {
                o.insert("change", *p.change);
            }
            if (!p.tools.empty()) {
                json::Object tools;
                for (const auto& [name, level] : p.tools) {
                    tools.insert(name, level);
                }
                o.insert("tools", std::move(tools));
            }
            // Only an older entry that did not convert still holds these: it
            // is written back as it was read.
            for (auto [key, list] :
                 {std::pair{"toolsets", &p.toolsets}, std::pair{"write", &p.write}}) {
                if (!list->empty()) {
                    json::Array a;
                    for (const std::string& t : *list) {
                        a.emplace_back(t);
                    }
                    o.insert(key, std::move(a));
                }
            }
            mcp.insert(origin, std::move(o));
        }
        top.insert("mcp", std::move(mcp));
    }
    return json::write_indented(top);
}

ConfigError read_error(const std::filesystem::path& path, const std::error_code& error) {
    return ConfigError{ConfigError::Kind::read, path, error.message()};
}

std::string ConfigError::display() const {
    switch (kind) {
        case Kind::read:
            return fmt::format("{} cannot be read: {}", path.string(), system);
        case Kind::invalid:
            if (!where.empty()) {
                return fmt::format("{} is not a valid pelko configuration file: at {}",
                                   path.string(), where);
            }
            return fmt::format("{} is not a valid pelko configuration file", path.string());
        case Kind::write:
            // Leaves the switch for the last return, which words the write failures.
            break;
    }
    return fmt::format("{} cannot be written: {}", path.string(), system);
}

// Having no file is no failure: the caller gets an empty Config, the same as for "{}".
std::expected<Config, ConfigError> Config::load(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "config.json";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Config{};
        }
        return std::unexpected(read_error(path, {errno, std::generic_category()}));
    }
    // Room for one byte over the limit: a file of exactly 1048576 bytes passes, while one more
    // byte fills the buffer and shows that the file is too long.
    std::string bytes(max_config_bytes + 1, '\0');
    std::size_t got = 0;
    // A read may give fewer bytes than asked for, so it goes on until the end of the file (0) or a
    // full buffer; an interrupting signal only repeats the read.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Taken before the close, which may change errno.
            const std::error_code error{errno, std::generic_category()};
            ::close(fd);
            return std::unexpected(read_error(path, error));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > max_config_bytes) {
        return std::unexpected(ConfigError{ConfigError::Kind::invalid, path, {}});
    }
    bytes.resize(got);
    auto config = parse(bytes);
    if (!config) {
        // The text is parsed a second time only on this path, to find the position. It stays empty
        // when the JSON is sound but its shape is not, and display then leaves it out.
        return std::unexpected(
            ConfigError{ConfigError::Kind::invalid, path, {}, syntax_position(bytes)});
    }
    return std::move(*config);
}

// Takes no lock itself: a caller that changes a loaded config holds a ConfigLock from before the
// load until after this.
std::expected<void, ConfigError> Config::save(const std::filesystem::path& folder) const {
    auto saved = private_file::save(folder, "config.json", serialise(*this));
    if (!saved) {
        return std::unexpected(ConfigError{ConfigError::Kind::write, folder / "config.json",
                                           saved.error().error.message()});
    }
    return {};
}

// Waits without a time limit until the lock is free. The lock is on a file of its own because a
// save replaces config.json by a rename: a lock on the replaced file would not hold back a process
// that opens the new one.
std::expected<ConfigLock, ConfigError> ConfigLock::take(const std::filesystem::path& folder) {
    auto failed = [&](int error) {
        return std::unexpected(
            ConfigError{ConfigError::Kind::write, folder / "config.json",
                        std::error_code(error, std::generic_category()).message()});
    };
    // The folder is made as a save would make it.
    if (auto made = private_file::make_folders(folder); !made) {
        return failed(made.error().error.value());
    }
    // O_CLOEXEC matters for the lock as well: a program started meanwhile would otherwise inherit
    // the descriptor and could keep the lock after this process closes its own.
    const int fd = ::open((folder / ".config.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed(errno);
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
    }
    return ConfigLock(fd);
}

// Closing the descriptor releases the lock. A moved-from lock holds -1 and does nothing, so the
// lock is released once. The lock file itself stays in the folder.
ConfigLock::~ConfigLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace cli::contexts
