// Build-log cleaning on ordinary text, where nothing is secret: the paths
// of this machine's files, the lines of its headers and of this project's
// sources, digests of its files as the tools print them, this build's
// compiler command lines, the lines of the machine's shell scripts and
// every line of its text files that holds an address, each run through the hub's
// log_lines::clean_all and through the front end's redactLine (bench/log-cleaning/front_end.mjs in
// node). Each kind's lines are cleaned as one report, in order, the key block state carried from
// line to line as the hub carries a job's and the builder its log's. For each kind of text it
// prints how many lines either side changes (a change is a secret found where there is none), how
// many lines the two sides keep differently, the time each took per line, and the front end's time
// over the hub's.
//
//   build/<you>/bench/log-cleaning/bench_log_cleaning [--show] [LIMIT]
//   build/<you>/bench/log-cleaning/bench_log_cleaning --file FILE [--show] [--whole]
//
// --file cleans the lines of FILE (a kind, a tab and the line on each of
// its lines) instead of this machine's text, so that lines of one's own
// (key blocks, secrets) can be run through both sides. --show also prints
// every line that a side changes, as kind, side (hub or web), line and
// what was kept, so that two builds can be compared line by line; a line
// that opens or lies inside a key block is kept as the marker, as the
// front end keeps it (the hub stores the block's marker for the first and
// nothing for the others). LIMIT (200,000 by default) bounds the lines of
// each kind. --whole has the hub read each line whole, as the front end
// does, where its cleaning first cuts a line to what it stores: so that the
// cost of its readings shows by a line's length.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/builds/log_lines.hpp"

namespace {

namespace fs = std::filesystem;
namespace log_lines = hub::fleet::builds::log_lines;
using Clock = std::chrono::steady_clock;

struct Line {
    std::string kind;
    std::string text;
};

bool looks_like_text(const fs::path& p) {
    static const std::array<std::string_view, 14> kEndings = {
        ".h",      ".hpp", ".hh",    ".c",   ".cc", ".cpp", ".ts",
        ".svelte", ".js",  ".cmake", ".txt", ".md", ".sql", ".py"};
    const std::string name = p.filename().string();
    return std::any_of(kEndings.begin(), kEndings.end(),
                       [&](std::string_view e) { return name.ends_with(e); });
}

std::vector<fs::path> files_under(const std::vector<fs::path>& roots, std::size_t limit) {
    std::vector<fs::path> out;
    for (const fs::path& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator
                 it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             it != end && out.size() < limit; it.increment(ec)) {
            if (ec) {
                break;
            }
            const std::string s = it->path().string();
            if (s.find("/node_modules/") != std::string::npos ||
                s.find("/build/") != std::string::npos || s.find("/.git/") != std::string::npos) {
                continue;
            }
            if (it->is_regular_file(ec)) {
                out.push_back(it->path());
            }
        }
    }
    return out;
}

std::string hex(const unsigned char* bytes, unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::string base64(const unsigned char* bytes, unsigned n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The digests of a file's first 64 KiB, as sha256sum, git, SRI strings and
// hashes in capitals print them.
void digests(const fs::path& file, std::vector<Line>& out) {
    std::ifstream in(file, std::ios::binary);
    std::string data(65536, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    const auto digest = [&](const EVP_MD* md) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
        unsigned n = 0;
        EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr);
        return std::pair{d, n};
    };
    const auto [sha1, n1] = digest(EVP_sha1());
    const auto [sha256, n256] = digest(EVP_sha256());
    const auto [sha512, n512] = digest(EVP_sha512());
    const auto [md5, n5] = digest(EVP_md5());
    std::string upper = hex(sha1.data(), n1);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    out.push_back({"digests", fmt::format("{}  {}", hex(sha256.data(), n256), file.string())});
    out.push_back(
        {"digests", fmt::format("commit {} {}", hex(sha1.data(), n1), file.filename().string())});
    out.push_back({"digests", fmt::format("sha1 {}", upper)});
    out.push_back({"digests", fmt::format("md5 {}", hex(md5.data(), n5))});
    out.push_back({"digests", fmt::format("integrity sha512-{}", base64(sha512.data(), n512))});
    out.push_back(
        {"digests", fmt::format("\"integrity\": \"sha256-{}\",", base64(sha256.data(), n256))});
    out.push_back({"digests", fmt::format("sha1={}", base64(sha1.data(), n1))});
}

std::vector<Line> corpus(std::size_t limit) {
    std::vector<Line> out;
    const fs::path source = PELKO_SOURCE_DIR;
    const std::vector<fs::path> system =
        files_under({"/usr/include", "/usr/lib", "/usr/share"}, limit);
    for (const fs::path& p : system) {
        out.push_back({"paths", p.string()});
    }
    const std::vector<fs::path> own = files_under({source}, limit);
    std::size_t lines = 0;
    std::vector<fs::path> texts;
    for (const fs::path& p : system) {
        if (p.string().starts_with("/usr/include") && looks_like_text(p)) {
            texts.push_back(p);
        }
    }
    for (const fs::path& p : own) {
        if (looks_like_text(p)) {
            texts.push_back(p);
        }
    }
    for (const fs::path& p : texts) {
        std::ifstream in(p);
        std::string line;
        while (lines < limit && std::getline(in, line)) {
            out.push_back({"sources", line});
            ++lines;
        }
    }
    for (std::size_t i = 0; i < system.size() && i * 7 < limit; ++i) {
        digests(system[i], out);
    }
    // Shell scripts, whose lines are command lines as `set -x` prints them,
    // and every line that holds an address.
    std::size_t script_lines = 0;
    std::size_t address_lines = 0;
    std::vector<fs::path> all = files_under({"/usr/bin", "/usr/sbin"}, limit);
    all.insert(all.end(), system.begin(), system.end());
    all.insert(all.end(), own.begin(), own.end());
    for (const fs::path& p : all) {
        if (script_lines >= limit && address_lines >= limit) {
            break;
        }
        std::error_code ec;
        if (fs::file_size(p, ec) > (1 << 20) || ec) {
            continue;
        }
        std::ifstream in(p);
        std::string first;
        if (!std::getline(in, first) || first.find('\0') != std::string::npos) {
            continue;
        }
        const bool script = first.starts_with("#!") && first.find("sh") != std::string::npos &&
                            first.find("python") == std::string::npos;
        const bool text = script || looks_like_text(p) || p.extension() == ".py" ||
                          p.extension() == ".json" || p.extension() == ".html";
        if (!text) {
            continue;
        }
        std::string line = first;
        do {
            if (line.find('\0') != std::string::npos) {
                break;
            }
            if (script && script_lines < limit) {
                out.push_back({"scripts", line});
                ++script_lines;
            }
            if (line.find("://") != std::string::npos && address_lines < limit) {
                out.push_back({"addresses", line});
                ++address_lines;
            }
        } while (std::getline(in, line));
    }
    std::ifstream commands(fs::path(PELKO_BINARY_DIR) / "compile_commands.json");
    std::string line;
    std::size_t count = 0;
    while (count < limit && std::getline(commands, line)) {
        const auto at = line.find("\"command\": \"");
        if (at != std::string::npos) {
            std::string command = line.substr(at + 12);
            command = command.substr(0, command.rfind('"'));
            out.push_back({"commands", "+ " + command});
            ++count;
        }
    }
    return out;
}

struct Counts {
    std::size_t lines = 0;
    std::size_t changed = 0;
    double seconds = 0;
};

std::vector<Line> read_file(const fs::path& file) {
    std::vector<Line> out;
    std::ifstream in(file);
    std::string row;
    while (std::getline(in, row)) {
        const std::size_t tab = row.find('\t');
        if (tab != std::string::npos) {
            out.push_back({row.substr(0, tab), row.substr(tab + 1)});
        }
    }
    return out;
}

// The changed lines of one side: each line and what was kept of it, with
// a tab between (either may hold tabs of its own).
using Changed = std::multiset<std::string>;

// How many changed lines one side has that the other has not.
std::size_t unshared(const Changed& a, const Changed& b) {
    std::vector<std::string> out;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out.size();
}

}  // namespace

int main(int argc, char** argv) {
    bool show = false;
    bool whole = false;
    std::size_t limit = 200000;
    std::optional<fs::path> given;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--show") {
            show = true;
        } else if (a == "--whole") {
            whole = true;
        } else if (a == "--file" && i + 1 < argc) {
            given = argv[++i];
        } else {
            limit = static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10));
        }
    }
    const fs::path file =
        given ? *given : fs::temp_directory_path() / "pelko-log-cleaning-corpus.txt";
    if (!given) {
        std::ofstream out(file);
        for (const Line& l : corpus(limit)) {
            out << l.kind << '\t' << l.text << '\n';
        }
    }
    const std::vector<Line> lines = read_file(file);

    // Each kind's lines as one report, cleaned line after line with the
    // key block carried as the hub carries a job's between its reports.
    std::map<std::string, Counts> hub;
    std::map<std::string, Changed> hub_changed;
    std::map<std::string, log_lines::KeyBlock> blocks;
    std::map<std::string, log_lines::PublicBlock> public_blocks;
    for (const Line& l : lines) {
        Counts& c = hub[l.kind];
        log_lines::KeyBlock& block = blocks[l.kind];
        const auto t0 = Clock::now();
        log_lines::PublicBlock& public_block = public_blocks[l.kind];
        auto cleaned = log_lines::clean_all({l.text}, block, public_block);
        if (whole) {
            const auto t1 = Clock::now();
            cleaned = log_lines::Cleaned{{log_lines::Readings::of(l.text).redacted()}, block};
            c.seconds += std::chrono::duration<double>(Clock::now() - t1).count();
        } else {
            c.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        ++c.lines;
        if (!cleaned) {
            continue;
        }
        block = cleaned->block;
        public_block = cleaned->public_block;
        const std::string shown = log_lines::Readings::of(l.text).texts[0];
        // Nothing stored: a line of a key block, or one of blanks only.
        const bool blank = shown.find_first_not_of(" \t") == std::string::npos;
        const std::string kept =
            cleaned->lines.empty() ? (blank ? shown : std::string(log_lines::kMarker))
            : cleaned->lines[0] == log_lines::kKeyBlockMarker ? std::string(log_lines::kMarker)
                                                              : cleaned->lines[0];
        if (kept != shown) {
            ++c.changed;
            hub_changed[l.kind].insert(l.text + '\t' + kept);
            if (show) {
                fmt::print("{}\thub\t{}\t{}\n", l.kind, l.text, kept);
            }
        }
    }

    // The front end's side reads the same file and prints, per kind, the
    // lines, the changed lines and the seconds, and each changed line.
    std::map<std::string, Counts> web;
    std::map<std::string, Changed> web_changed;
    const std::string node = fmt::format("node {}/bench/log-cleaning/front_end.mjs {} --show",
                                         PELKO_SOURCE_DIR, file.string());
    if (FILE* p = ::popen(node.c_str(), "r")) {
        std::string row;
        std::array<char, 65536> buffer{};
        while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), p)) {
            row += buffer.data();
            if (!row.ends_with('\n')) {
                continue;
            }
            row.pop_back();
            if (row.starts_with("count\t")) {
                char kind[64] = {};
                Counts c;
                if (std::sscanf(row.c_str(), "count\t%63s %zu %zu %lf", kind, &c.lines, &c.changed,
                                &c.seconds) == 4) {
                    web[kind] = c;
                }
            } else {
                const std::size_t a = row.find('\t');
                const std::size_t b = row.find('\t', a + 1);
                if (b != std::string::npos) {
                    web_changed[row.substr(0, a)].insert(row.substr(b + 1));
                }
                if (show) {
                    fmt::print("{}\n", row);
                }
            }
            row.clear();
        }
        ::pclose(p);
    }

    fmt::print("{:10} {:>9} {:>12} {:>12} {:>9} {:>12} {:>12} {:>7}\n", "kind", "lines",
               "hub changed", "web changed", "differ", "hub us/line", "web us/line", "web/hub");
    for (const auto& [kind, h] : hub) {
        const Counts w = web.contains(kind) ? web[kind] : Counts{};
        const double hub_us = h.seconds * 1e6 / static_cast<double>(h.lines);
        const double web_us = w.lines ? w.seconds * 1e6 / static_cast<double>(w.lines) : 0;
        fmt::print("{:10} {:>9} {:>12} {:>12} {:>9} {:>12.2f} {:>12.2f} {:>7.2f}\n", kind, h.lines,
                   h.changed, w.changed, unshared(hub_changed[kind], web_changed[kind]), hub_us,
                   web_us, hub_us > 0 ? web_us / hub_us : 0);
    }
    if (!given) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    return 0;
}
