// The GPU readers of the vendor tools' output: line by line for NVIDIA, AMD
// and Apple, a brace scanner over a stream of objects for Intel.

#include <limits>

#include "agent_core/readings/gpu.hpp"
#include "agent_core/readings/readings.hpp"
#include "json/read.hpp"

namespace agent_core::readings::gpu {

namespace {

std::string name_or(std::string_view name, std::string_view fallback) {
    if (auto l = label(name)) {
        return std::string(*l);
    }
    return std::string(fallback);
}

// Needs both figures and a total above zero, so a Vram built here can be divided by its total.
std::optional<Vram> vram_of(std::optional<std::uint64_t> used, std::optional<std::uint64_t> total) {
    if (!used || !total || *total == 0) {
        return std::nullopt;
    }
    return Vram{*used, *total};
}

// The first complete line that is UTF-8.
std::optional<std::string_view> first_line(std::string_view text) {
    for (const auto& line : positional_lines(text)) {
        if (line) {
            return line;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace nvidia {

std::optional<std::uint64_t> mebibytes(std::string_view field) {
    auto mib = text::unsigned_integer(text::trim(field));
    // The largest count accepted is 2^44 - 1, as one more would overflow 64 bits. A field of 24576
    // becomes 25769803776 bytes.
    if (!mib || *mib > std::numeric_limits<std::uint64_t>::max() / 1048576) {
        return std::nullopt;
    }
    return *mib * 1048576;
}

// Columns are index, name, busy, memory used, memory total, temperature and power. Too few commas
// or a bad index drops the line, while a figure that does not parse leaves only its own field
// empty.
std::optional<GpuReading> gpu(std::string_view line) {
    // The last five commas end the rest (index and name, which may hold
    // commas of its own).
    std::string_view pieces[6];
    std::string_view rest = line;
    // Cutting from the right, "0, Foo, Bar, 35, 1024, 8192, 50, 120.5" fills pieces 5 down to 1
    // with 120.5, 50, 8192, 1024 and 35, leaving "0, Foo, Bar". The first comma then parts index 0
    // from the name "Foo, Bar".
    for (int k = 5; k >= 1; --k) {
        const auto comma = rest.rfind(',');
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        pieces[k] = rest.substr(comma + 1);
        rest = rest.substr(0, comma);
    }
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    auto index = text::unsigned_integer(text::trim(rest.substr(0, comma)));
    if (!index || *index > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    GpuReading r;
    r.index = static_cast<std::uint32_t>(*index);
    r.vendor = GpuVendor::Nvidia;
    r.name = name_or(text::trim(rest.substr(comma + 1)), kDefaultName);
    r.busy_percent = number(text::trim(pieces[1]));
    r.vram = vram_of(mebibytes(pieces[2]), mebibytes(pieces[3]));
    r.temperature_c = number(text::trim(pieces[4]));
    r.power_w = number(text::trim(pieces[5]));
    return r;
}

std::vector<GpuReading> gpus(std::string_view output) {
    std::vector<GpuReading> out;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        if (auto g = gpu(*line)) {
            out.push_back(std::move(*g));
        }
    }
    return out;
}

}  // namespace nvidia

namespace amd {

std::optional<double> busy_percent(std::string_view text) {
    const auto line = first_line(text);
    if (!line) {
        return std::nullopt;
    }
    return number(text::trim(*line));
}

std::optional<std::uint64_t> vram_bytes(std::string_view text) {
    const auto line = first_line(text);
    if (!line) {
        return std::nullopt;
    }
    return text::unsigned_integer(text::trim(*line));
}

// Each figure comes from a text of its own, so an unreadable one does not spoil the others; the
// VRAM alone needs two texts to succeed.
GpuReading card(std::uint32_t number, std::string_view name, std::string_view busy,
                std::string_view vram_used, std::string_view vram_total) {
    GpuReading r;
    r.index = number;
    r.vendor = GpuVendor::Amd;
    r.name = name_or(name, kDefaultName);
    r.busy_percent = busy_percent(busy);
    r.vram = vram_of(vram_bytes(vram_used), vram_bytes(vram_total));
    return r;
}

}  // namespace amd

namespace intel {

namespace {

struct Figures {
    double busy = 0;
    std::optional<double> power;
};

std::optional<double> non_negative(const json::Value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    const auto* n = v->if_number();
    if (n == nullptr) {
        return std::nullopt;
    }
    const double d = n->to_double();
    // Written as a negation so that NaN, for which every comparison is false, is refused too.
    if (!(d >= 0)) {
        return std::nullopt;
    }
    return d;
}

// Busy is the highest figure among the engines, not their sum: 12.5 and 40 give 40. Without one
// usable busy figure the object counts for nothing, while a missing power is tolerated.
std::optional<Figures> figures(std::string_view object_text) {
    auto doc = json::parse(object_text);
    if (!doc) {
        return std::nullopt;
    }
    const auto* object = doc->if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    const auto* engines_value = object->find("engines");
    const auto* engines = engines_value ? engines_value->if_object() : nullptr;
    if (engines == nullptr || engines->empty()) {
        return std::nullopt;
    }
    std::optional<double> busy;
    for (const auto& engine : *engines) {
        const auto* e = engine.value.if_object();
        if (e == nullptr) {
            continue;
        }
        if (auto b = non_negative(e->find("busy")); b && (!busy || *b > *busy)) {
            busy = b;
        }
    }
    if (!busy) {
        return std::nullopt;
    }
    Figures f{*busy, std::nullopt};
    if (const auto* power = object->find("power")) {
        if (const auto* p = power->if_object()) {
            f.power = non_negative(p->find("GPU"));
        }
    }
    return f;
}

}  // namespace

// Finds top-level objects by counting braces, so commas, brackets or other text between them do
// not matter. The last usable object wins; a later one that figures rejects leaves the earlier
// result standing. An object cut off at the end of the output never returns to depth 0 and is
// ignored.
std::optional<GpuReading> gpu(std::string_view output) {
    const std::string text = text::decode_lossy(output);
    std::optional<Figures> last;
    std::size_t depth = 0;
    std::size_t start = 0;
    bool in_text = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Braces inside a string must not change the depth. A backslash makes the next character
        // plain, so an escaped quote does not end the string.
        if (in_text) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_text = false;
            }
            continue;
        }
        if (c == '{') {
            if (depth == 0) {
                start = i;
            }
            ++depth;
        } else if (c == '}') {
            // A stray closing brace is ignored; decrementing here would wrap the unsigned depth.
            if (depth == 0) {
                continue;
            }
            if (--depth == 0) {
                if (auto f = figures(std::string_view(text).substr(start, i + 1 - start))) {
                    last = f;
                }
            }
        } else if (c == '"' && depth > 0) {
            // Quotes outside an object are ignored, so an unpaired one there cannot hide the
            // objects that follow.
            in_text = true;
        }
    }
    if (!last) {
        return std::nullopt;
    }
    GpuReading r;
    r.index = 0;
    r.vendor = GpuVendor::Intel;
    r.name = std::string(kDefaultName);
    r.busy_percent = last->busy;
    r.power_w = last->power;
    return r;
}

}  // namespace intel

namespace apple {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view skip_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_ascii_space(s[i])) {
        ++i;
    }
    return s.substr(i);
}

// What the lines of one tree node have yielded so far; a field stays empty until a line supplies
// it.
struct Entry {
    std::optional<std::string> model;
    std::optional<double> utilisation;
    std::optional<std::uint64_t> memory;
};

std::optional<std::string> model_of(std::string_view line) {
    auto v = value(line, "model");
    // Only a quoted value is taken as a name, and whatever follows its closing quote is ignored.
    if (!v || !v->starts_with('"')) {
        return std::nullopt;
    }
    const auto inner = v->substr(1);
    const auto close = inner.find('"');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    if (auto l = label(inner.substr(0, close))) {
        return std::string(*l);
    }
    return std::nullopt;
}

std::optional<double> utilisation_of(std::string_view line) {
    auto v = value(line, "Device Utilization %");
    if (!v) {
        return std::nullopt;
    }
    std::size_t n = 0;
    // The value runs on to the end of the line, so only its leading digits and dots are kept:
    // 37,"Other"=5 is cut to 37.
    while (n < v->size() && (((*v)[n] >= '0' && (*v)[n] <= '9') || (*v)[n] == '.')) {
        ++n;
    }
    return number(v->substr(0, n));
}

std::optional<std::uint64_t> memory_of(std::string_view line) {
    auto v = value(line, "In use system memory");
    if (!v) {
        return std::nullopt;
    }
    std::size_t n = 0;
    while (n < v->size() && (*v)[n] >= '0' && (*v)[n] <= '9') {
        ++n;
    }
    return text::unsigned_integer(v->substr(0, n));
}

}  // namespace

// Returns everything after the equals sign, up to the end of the line, so callers must cut out
// their part. The key must stand in quotes of its own: in "In use system memory (driver)"=0,"In
// use system memory"=512 the first hit is followed by a space, so the search goes on and finds
// 512.
std::optional<std::string_view> value(std::string_view line, std::string_view key) {
    std::size_t from = 0;
    for (;;) {
        const auto at = line.find(key, from);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        const auto end = at + key.size();
        // The bounds are tested before each index, so a hit at either edge of the line does not
        // read outside it.
        if (at == 0 || line[at - 1] != '"' || end >= line.size() || line[end] != '"') {
            from = at + 1;
            continue;
        }
        auto rest = skip_space(line.substr(end + 1));
        // The first quoted hit decides: without an equals sign after it, the search ends with
        // nothing.
        if (!rest.starts_with('=')) {
            return std::nullopt;
        }
        return skip_space(rest.substr(1));
    }
}

std::vector<GpuReading> gpus(std::string_view output) {
    std::vector<Entry> entries;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        std::size_t i = 0;
        while (i < line->size() && ((*line)[i] == '|' || (*line)[i] == ' ')) {
            ++i;
        }
        const auto rest = line->substr(i);
        // A node starts at "+-o " once the tree's bars and spaces are skipped. Lines ahead of the
        // first node get an entry too, since back() below needs one.
        if (rest.starts_with("+-o ") || entries.empty()) {
            entries.emplace_back();
        }
        auto& e = entries.back();
        // Within a node the first value found is kept, and later lines do not replace it.
        if (!e.model) {
            e.model = model_of(*line);
        }
        if (!e.utilisation) {
            e.utilisation = utilisation_of(*line);
        }
        if (!e.memory) {
            e.memory = memory_of(*line);
        }
    }
    std::vector<GpuReading> out;
    for (auto& e : entries) {
        if (!e.model && !e.utilisation && !e.memory) {
            continue;
        }
        GpuReading r;
        // The index counts only the entries kept, so it runs from 0 without gaps even when nodes
        // without figures are skipped.
        r.index = static_cast<std::uint32_t>(out.size());
        r.vendor = GpuVendor::Apple;
        r.name = e.model ? std::move(*e.model) : std::string(kDefaultName);
        r.busy_percent = e.utilisation;
        r.memory_in_use = e.memory;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace apple

}  // namespace agent_core::readings::gpu
