/*
 * Turns a JSON request body into a Batch, then into a CheckedBatch. Batch::read settles only the
 * shape: required fields, types and known words, giving nothing at the first mismatch.
 * Batch::check then applies the limits and names a refusal code. Series and values are tied by
 * position: slot i of the keys from series_keys belongs to slot i of every point's mean and max,
 * so an unknown metric leaves an empty slot instead of being removed.
 */
#include "agent_core/points/batch.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "agent_core/wire/reader.hpp"

namespace agent_core::points {

namespace {

namespace reader = wire::reader;
using readings::drives::DriveKind;
using readings::gpu::GpuVendor;

constexpr std::size_t kMaxSeries = 256;
constexpr std::size_t kMaxPoints = 360;
constexpr std::size_t kMaxDrives = 32;
constexpr std::size_t kMaxMounts = 32;
constexpr std::size_t kMaxName = 128;
// Sizes are read as unsigned, but must also fit a signed 64-bit integer; drives_fit applies this.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();
// Point times must be whole multiples of this since the epoch. At this spacing kMaxPoints points
// span 3590 seconds, just inside kOldest.
constexpr std::chrono::seconds kGrid{10};
constexpr std::chrono::seconds kOldest{3600};
constexpr std::chrono::seconds kNewest{60};

// 1 to 128 bytes, no code point below U+0020 nor from U+007F to U+009F.
bool plain_name(std::string_view text) {
    if (text.empty() || text.size() > kMaxName) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
        // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F, so this test needs two bytes.
        // C2 A0, the no-break space, passes.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9f) {
                return false;
            }
        }
    }
    return true;
}

// Finite, sign bit clear, at most the bound.
bool in_range(double v, std::optional<double> bound) {
    // Testing the sign bit refuses -0.0 as well, which a comparison with zero would let through.
    return std::isfinite(v) && !std::signbit(v) && (!bound || v <= *bound);
}

// An empty result means no upper bound; in_range still demands a finite value with a clear sign
// bit.
std::optional<double> bound_of(MetricKind kind) {
    if (is_percent(kind)) {
        return 100.0;
    }
    if (kind == MetricKind::GpuTemperatureC) {
        return 1000.0;
    }
    if (kind == MetricKind::GpuPowerW) {
        return 10000.0;
    }
    return std::nullopt;
}

// A null element becomes an empty slot and is not dropped, so [1, null, 3] keeps three positions
// and stays in step with the series. An element that is neither null nor a number fails the whole
// array.
std::optional<std::vector<std::optional<double>>> values(const json::Value& v) {
    const json::Array* a = reader::array(v);
    if (a == nullptr) {
        return std::nullopt;
    }
    std::vector<std::optional<double>> out;
    out.reserve(a->size());
    for (const json::Value& e : *a) {
        if (e.is_null()) {
            out.emplace_back();
            continue;
        }
        auto n = reader::number(e);
        if (!n) {
            return std::nullopt;
        }
        out.emplace_back(*n);
    }
    return out;
}

// Both an absent field and one of the wrong type give an empty result; ok tells them apart, as
// only the wrong type clears it. A flag that is already false stays false.
std::optional<std::string> optional_text(const json::Value* v, bool& ok) {
    if (v == nullptr) {
        return std::nullopt;
    }
    auto t = reader::text(*v);
    ok = ok && t.has_value();
    return t;
}

// The record holds one pointer per listed field, in list order, null for an absent optional one.
// The kind stays raw text here, so an unknown metric does not fail the read; series_keys deals
// with it.
std::optional<BatchSeries> read_series(const json::Value& v) {
    auto f = reader::record(v, {{"kind"}, {"label", false}, {"gpu", false}});
    if (!f) {
        return std::nullopt;
    }
    auto kind = reader::text(*(*f)[0]);
    bool ok = kind.has_value();
    BatchSeries s{kind.value_or(""), optional_text((*f)[1], ok), std::nullopt};
    if ((*f)[2] != nullptr) {
        // The bound of 255 is what keeps the cast to uint8_t below from cutting the value.
        auto gpu = reader::integer(*(*f)[2], 255);
        ok = ok && gpu.has_value();
        // The 0 is only a filler for a failed read: ok is false by then and the series is
        // discarded.
        s.gpu = static_cast<std::uint8_t>(gpu.value_or(0));
    }
    if (!ok) {
        return std::nullopt;
    }
    return s;
}

// The lengths of mean and max are not compared with the series here, since a point is read without
// sight of them; points_fit does that.
std::optional<BatchPoint> read_point(const json::Value& v) {
    auto f = reader::record(v, {{"at"}, {"mean"}, {"max", false}});
    if (!f) {
        return std::nullopt;
    }
    auto at_text = reader::text(*(*f)[0]);
    if (!at_text) {
        return std::nullopt;
    }
    auto at = wire::times::parse(*at_text);
    auto mean = values(*(*f)[1]);
    if (!at || !mean) {
        return std::nullopt;
    }
    BatchPoint p{*at, std::move(*mean), std::nullopt};
    if ((*f)[2] != nullptr) {
        p.max = values(*(*f)[2]);
        // A max that is present but unreadable fails the point, while an absent one just leaves
        // the field empty.
        if (!p.max) {
            return std::nullopt;
        }
    }
    return p;
}

std::optional<BatchGpu> read_gpu(const json::Value& v) {
    auto f = reader::record(v, {{"index"}, {"name"}, {"vendor"}, {"hasVram"}});
    if (!f) {
        return std::nullopt;
    }
    auto index = reader::integer(*(*f)[0], 255);
    auto name = reader::text(*(*f)[1]);
    auto vendor_word = reader::word(*(*f)[2]);
    auto vram = reader::boolean(*(*f)[3]);
    if (!index || !name || !vendor_word || !vram) {
        return std::nullopt;
    }
    // An unknown vendor fails the GPU and with it the whole batch, unlike an unknown drive kind,
    // which lenient_kind accepts.
    auto vendor = readings::gpu::gpu_vendor_from_str(*vendor_word);
    if (!vendor) {
        return std::nullopt;
    }
    return BatchGpu{static_cast<std::uint8_t>(*index), std::move(*name), *vendor, *vram};
}

// Falls back to Disk for a word it does not know, so a batch with a new drive kind is still
// readable.
DriveKind lenient_kind(std::string_view word) {
    auto kind = readings::drives::drive_kind_from_str(word);
    return kind ? *kind : DriveKind::Disk;
}

std::optional<BatchDrive> read_drive(const json::Value& v) {
    auto f = reader::record(v, {{"name"}, {"kind"}, {"sizeBytes"}, {"mounts"}});
    if (!f) {
        return std::nullopt;
    }
    auto name = reader::text(*(*f)[0]);
    auto kind = reader::word(*(*f)[1]);
    // The full unsigned range is let through, so a size above kMaxSize is refused later by check
    // as Malformed and does not fail the read.
    auto size = reader::integer(*(*f)[2], std::numeric_limits<std::uint64_t>::max());
    const json::Array* mounts = reader::array(*(*f)[3]);
    if (!name || !kind || !size || mounts == nullptr) {
        return std::nullopt;
    }
    BatchDrive d{std::move(*name), lenient_kind(*kind), *size, {}};
    d.mounts.reserve(mounts->size());
    for (const json::Value& m : *mounts) {
        auto t = reader::text(m);
        if (!t) {
            return std::nullopt;
        }
        d.mounts.push_back(std::move(*t));
    }
    return d;
}

// All or nothing: one unreadable element fails the list. An empty array gives an empty vector,
// which is not the same as an empty optional. Callers must name T, as it cannot be deduced from
// the arguments.
template <class T, class Read>
std::optional<std::vector<T>> list(const json::Value& v, Read read) {
    const json::Array* a = reader::array(v);
    if (a == nullptr) {
        return std::nullopt;
    }
    std::vector<T> out;
    out.reserve(a->size());
    for (const json::Value& e : *a) {
        auto item = read(e);
        if (!item) {
            return std::nullopt;
        }
        out.push_back(std::move(*item));
    }
    return out;
}

// Pairs slot i of the point with key i and skips a slot without a key or a mean. Keys {A, none, B}
// with means {5, 7, null} leave only A = 5. The indexing is unchecked, so points_fit must have
// matched the lengths first.
Point accepted(BatchPoint point, const std::vector<std::optional<SeriesKey>>& keys) {
    Point out{point.at, {}};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i] || !point.mean[i]) {
            continue;
        }
        Summary s{*point.mean[i], std::nullopt};
        if (point.max && (*point.max)[i]) {
            s.max = (*point.max)[i];
        }
        out.values.emplace(*keys[i], s);
    }
    return out;
}

}  // namespace

std::optional<Batch> Batch::read(std::string_view body) {
    auto doc = reader::document(body);
    if (!doc) {
        return std::nullopt;
    }
    auto f = reader::record(*doc, {{"device"},
                                   {"series"},
                                   {"points"},
                                   {"gpus", false},
                                   {"drives", false},
                                   {"inventory", false}});
    if (!f) {
        return std::nullopt;
    }
    auto device_text = reader::text(*(*f)[0]);
    if (!device_text) {
        return std::nullopt;
    }
    auto device = wire::parse_uuid(*device_text);
    auto series = list<BatchSeries>(*(*f)[1], read_series);
    auto points = list<BatchPoint>(*(*f)[2], read_point);
    if (!device || !series || !points) {
        return std::nullopt;
    }
    Batch b{*device,      std::move(*series), std::move(*points),
            std::nullopt, std::nullopt,       std::nullopt};
    // For the optional sections, absent stays distinct from present but empty, and that difference
    // is carried on into the CheckedBatch.
    if ((*f)[3] != nullptr) {
        b.gpus = list<BatchGpu>(*(*f)[3], read_gpu);
        if (!b.gpus) {
            return std::nullopt;
        }
    }
    if ((*f)[4] != nullptr) {
        b.drives = list<BatchDrive>(*(*f)[4], read_drive);
        if (!b.drives) {
            return std::nullopt;
        }
    }
    if ((*f)[5] != nullptr) {
        b.inventory = inventory::read_inventory(*(*f)[5]);
        if (!b.inventory) {
            return std::nullopt;
        }
    }
    return b;
}

// An empty outer result refuses the batch; an empty element marks a metric this build does not
// know. Duplicates are sought first, on the series as sent, so a repeated unknown metric is
// refused too.
std::optional<std::vector<std::optional<SeriesKey>>> series_keys(
    const std::vector<BatchSeries>& series) {
    if (series.empty() || series.size() > kMaxSeries) {
        return std::nullopt;
    }
    using Sent =
        std::tuple<std::string_view, std::optional<std::string_view>, std::optional<std::uint8_t>>;
    // Holds views into the series, which outlive the set. An absent label and an empty one count
    // as different.
    std::set<Sent> sent;
    for (const BatchSeries& s : series) {
        std::optional<std::string_view> label;
        if (s.label) {
            label = *s.label;
        }
        if (!sent.emplace(s.kind, label, s.gpu).second) {
            return std::nullopt;
        }
    }
    std::vector<std::optional<SeriesKey>> keys;
    keys.reserve(series.size());
    for (const BatchSeries& s : series) {
        auto kind = metric_kind_from_str(s.kind);
        if (!kind) {
            // Keeps the position, so that later keys still line up with their values.
            keys.emplace_back();
            continue;
        }
        auto key = SeriesKey::make(*kind, s.label, s.gpu);
        // A known kind whose label or gpu does not make a key refuses the whole batch; only an
        // unknown kind is tolerated.
        if (!key) {
            return std::nullopt;
        }
        keys.push_back(std::move(*key));
    }
    return keys;
}

bool points_fit(const std::vector<BatchPoint>& points,
                const std::vector<std::optional<SeriesKey>>& keys) {
    // Times must strictly increase, which rules out duplicates and lets check take the first point
    // as the oldest and the last as the newest. Starting at 1 makes the loop a no-op for an empty
    // list, refused just below.
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (points[i].at <= points[i - 1].at) {
            return false;
        }
    }
    if (points.empty() || points.size() > kMaxPoints) {
        return false;
    }
    const std::size_t n = keys.size();
    for (const BatchPoint& p : points) {
        const auto since_epoch = p.at.time_since_epoch();
        // A point at 1000 seconds passes, one at 1005 does not.
        if (since_epoch % kGrid != std::chrono::seconds(0)) {
            return false;
        }
        // The lengths must match even where series are unknown, because accepted indexes by
        // position.
        if (p.mean.size() != n || (p.max && p.max->size() != n)) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Values of an unknown metric have no known bound; they go unchecked and accepted
            // drops them.
            if (!keys[i]) {
                continue;
            }
            const MetricKind kind = keys[i]->kind;
            const std::optional<double> mean = p.mean[i];
            const std::optional<double> max = p.max ? (*p.max)[i] : std::nullopt;
            if (max) {
                // A max is allowed only for the two metrics named here and only beside a mean not
                // above it. Mean 40 with max 75 passes; mean 80 with max 75, or a max with a null
                // mean, fails.
                if ((kind != MetricKind::CpuPercent && kind != MetricKind::GpuPercent) || !mean ||
                    !in_range(*mean, 100.0) || !in_range(*max, 100.0) || *mean > *max) {
                    return false;
                }
            } else if (mean && !in_range(*mean, bound_of(kind))) {
                return false;
            }
        }
    }
    return true;
}

bool gpus_fit(const std::optional<std::vector<BatchGpu>>& gpus) {
    if (!gpus) {
        return true;
    }
    std::set<std::uint8_t> indexes;
    for (const BatchGpu& g : *gpus) {
        // Distinct indexes below kGpuLimit also cap the length of the list, so no separate count
        // is needed.
        if (!indexes.insert(g.index).second || g.index >= kGpuLimit || !plain_name(g.name)) {
            return false;
        }
        if ((g.vendor == GpuVendor::Intel || g.vendor == GpuVendor::Apple) && g.has_vram) {
            return false;
        }
    }
    return true;
}

bool drives_fit(const std::optional<std::vector<BatchDrive>>& drives) {
    if (!drives) {
        return true;
    }
    if (drives->size() > kMaxDrives) {
        return false;
    }
    // The views point into the drives' own names, which stay in place during the loop.
    std::set<std::string_view> names;
    for (const BatchDrive& d : *drives) {
        if (!names.insert(d.name).second || !plain_name(d.name) || d.size_bytes > kMaxSize ||
            d.mounts.size() > kMaxMounts) {
            return false;
        }
        for (const std::string& m : d.mounts) {
            if (!plain_name(m) || !m.starts_with('/')) {
                return false;
            }
        }
    }
    return true;
}

std::expected<CheckedBatch, wire::RefusalCode> Batch::check(
    Batch batch, const wire::Uuid& device, std::chrono::system_clock::time_point now) {
    using wire::RefusalCode;
    if (batch.device != device) {
        return std::unexpected(RefusalCode::WrongDevice);
    }
    // The order matters: points_fit needs the keys, and the short circuit keeps it from running
    // without them.
    auto keys = series_keys(batch.series);
    if (!keys || !points_fit(batch.points, *keys) || !gpus_fit(batch.gpus) ||
        !drives_fit(batch.drives)) {
        return std::unexpected(RefusalCode::Malformed);
    }
    std::optional<inventory::Inventory> inventory;
    if (batch.inventory) {
        // The inventory is consumed by its own check; an empty result refuses the whole batch.
        inventory = std::move(*batch.inventory).accepted();
        if (!inventory) {
            return std::unexpected(RefusalCode::Malformed);
        }
    }
    // In whole seconds and the fraction apart: a point's year may lie far
    // outside what the clock's nanoseconds hold.
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    const bool whole = now == now_seconds;
    // front and back are valid because points_fit has refused an empty list.
    const auto age = now_seconds - batch.points.front().at;
    // Flooring now hides up to a second of age. With the oldest point at 1400 and now at 5000.4,
    // age reads 3600 but is really 3600.4, hence the test of whole; at exactly 5000 the point is
    // accepted. The newest side needs no such test, as points lie on whole seconds.
    if (age > kOldest || (age == kOldest && !whole) ||
        batch.points.back().at - now_seconds > kNewest) {
        return std::unexpected(RefusalCode::OutOfRange);
    }
    CheckedBatch out{{}, std::move(batch.gpus), std::move(batch.drives), std::move(inventory)};
    out.points.reserve(batch.points.size());
    for (BatchPoint& p : batch.points) {
        out.points.push_back(accepted(std::move(p), *keys));
    }
    return out;
}

// A size of zero passes drives_fit but makes no Drive, so callers must handle an empty result.
std::optional<readings::drives::Drive> drive_from(BatchDrive drive) {
    if (drive.size_bytes == 0) {
        return std::nullopt;
    }
    return readings::drives::Drive{std::move(drive.name), drive.kind, drive.size_bytes,
                                   std::move(drive.mounts)};
}

}  // namespace agent_core::points
