/*
 * Maps the area's model structs onto GraphQL types and wraps model values as outputs of those
 * types. `register_types` declares each type with the resolvers of its fields; the output
 * functions tag a struct with a type name, and a resolver later casts that parent back to the
 * struct and picks one member, wrapping nested structs in the same way. The type names are plain
 * strings on both sides, so a tag and its registration must be changed together. Nothing is sorted
 * or worked out here: values and their order go out as the model holds them, except that an absent
 * or non-finite number becomes null.
 */
#include "fleet/metrics/graphql/objects.hpp"

#include <cmath>
#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::metrics::graphql {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// `V` must be the struct that the type's outputs wrap, as the parent is dereferenced as a `V`
// without a further look. `pick` is copied into the resolver, so it may not hold references to
// locals of the caller.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<V>());
    };
    return f;
}

// A value that is not a finite number is written as null.
gql::Output number(std::optional<double> v) {
    // JSON has no form for NaN or infinity. A plain double converts to a filled optional, so this
    // serves both kinds of member: 0.0 stays 0, while an empty optional and NaN both give null.
    if (!v || !std::isfinite(*v)) {
        return gql::Output(nullptr);
    }
    return gql::Output(*v);
}

// Only an absent string becomes null; an empty one stays an empty string.
gql::Output text(const std::optional<std::string>& v) {
    return v ? gql::Output(*v) : gql::Output(nullptr);
}

gql::Output instant(Instant at) {
    return gql::Output(scalars::date_time_text(at));
}

gql::Output gpu_output(Gpu g) {
    return gql::Output::object(std::move(g), "Gpu");
}

// Ties the schema type to the C++ type it stands for. `T` has to be the struct or enum whose
// values are sent out under this type's name.
template <class T>
gql::Type with_origin(gql::Type t) {
    t.origin = std::type_index(typeid(T));
    return t;
}

// Builds the enum from the C++ kinds themselves, so a new kind shows up in the schema without a
// change here. This needs the enumerators to run from 0 without gaps and `kMetricKinds` to be
// their count.
gql::Type metric_kind_type() {
    std::vector<gql::EnumValue> values;
    for (std::size_t i = 0; i < kMetricKinds; ++i) {
        const auto kind = static_cast<MetricKind>(i);
        std::string description;
        switch (kind) {
            case MetricKind::GpuMemoryBytes:
                description =
                    "Bytes of memory in use by a unified-memory GPU; never a video-memory value.";
                break;
            case MetricKind::DiskReadBps:
                description = "Bytes read from one drive per second.";
                break;
            case MetricKind::DiskWriteBps:
                description = "Bytes written to one drive per second.";
                break;
            case MetricKind::DiskBusyPercent:
                description = "The share of time one drive had I/O in flight, in percent.";
                break;
            // Kinds without a case keep an empty description and are still listed.
            default:
                break;
        }
        // The name comes from `graphql_name`, the function the `kind` fields also use, so the
        // schema and the values sent cannot drift apart.
        values.push_back({std::string(graphql_name(kind)), std::move(description), std::nullopt});
    }
    return with_origin<MetricKind>(gql::enum_type(
        "MetricKind",
        "What a series measures; it is stored as the name of its kind, and this list is the one "
        "list of stored kind names.",
        std::move(values)));
}

}  // namespace

gql::Output readings_output(Readings r) {
    return gql::Output::object(std::move(r), "Readings");
}

// Keeps the order of the vector; no GPUs give an empty list, not null.
gql::Output gpus_output(const std::vector<Gpu>& gpus) {
    std::vector<gql::Output> items;
    items.reserve(gpus.size());
    for (const Gpu& g : gpus) {
        items.push_back(gpu_output(g));
    }
    return gql::Output::list(std::move(items));
}

// Each series is wrapped whole, and its points are turned into outputs only when the `points`
// field is resolved.
gql::Output series_output(const std::vector<MetricSeries>& series) {
    std::vector<gql::Output> items;
    items.reserve(series.size());
    for (const MetricSeries& s : series) {
        items.push_back(gql::Output::object(s, "MetricSeries"));
    }
    return gql::Output::list(std::move(items));
}

gql::Output storage_output(Storage s) {
    return gql::Output::object(std::move(s), "Storage");
}

// Types name each other in strings such as `[Drive!]!`, so renaming one means changing its
// registration, the fields that refer to it and the tags given to `Output::object`.
void register_types(gql::SchemaBuilder& builder) {
    builder.add(metric_kind_type());
    builder.add(with_origin<MetricRange>(gql::enum_type(
        "MetricRange", "The span a metric chart covers.", {{"HOUR"}, {"DAY"}, {"WEEK"}})));
    // These names are written by hand, while `Gpu.vendor` sends what `graphql_name` returns. A
    // vendor added to the C++ enum needs its name here too, or the field would send a value the
    // schema does not list.
    builder.add(with_origin<GpuVendor>(
        gql::enum_type("GpuVendor", {}, {{"NVIDIA"}, {"AMD"}, {"INTEL"}, {"APPLE"}})));
    // The same pairing holds for `Drive.kind`: each name `graphql_name` can return for a drive
    // kind must be in this list.
    builder.add(with_origin<DriveKind>(
        gql::enum_type("DriveKind",
                       "What a drive is made of, detected by the hub and never entered by the "
                       "operator.",
                       {{"NVME"}, {"SSD"}, {"HDD"}, {"DISK"}})));

    // `Int` is a signed 32-bit number in GraphQL, hence the cast of `index` to int.
    builder.add(with_origin<Gpu>(gql::object_type(
        "Gpu", "A GPU found on a device.",
        {member<Gpu>("index", "Int!", [](const Gpu& g) { return gql::Output(int(g.index)); }),
         member<Gpu>("name", "String!", [](const Gpu& g) { return gql::Output(g.name); }),
         member<Gpu>("vendor", "GpuVendor!",
                     [](const Gpu& g) { return gql::Output(graphql_name(g.vendor)); }),
         member<Gpu>(
             "hasVram", "Boolean!", [](const Gpu& g) { return gql::Output(g.has_vram); },
             "False for integrated and Apple GPUs.")})));

    // The percentages, the mount and the GPU are nullable because a device may lack a reading for
    // them; `at` and `otherDrives` must have a value in each summary.
    builder.add(with_origin<Readings>(gql::object_type(
        "Readings", "The latest values for a device card; for the disk, the fullest mount.",
        {member<Readings>("at", "DateTime!", [](const Readings& r) { return instant(r.at); }),
         member<Readings>("cpuPercent", "Float",
                          [](const Readings& r) { return number(r.cpu_percent); }),
         member<Readings>("memoryPercent", "Float",
                          [](const Readings& r) { return number(r.memory_percent); }),
         member<Readings>("diskPercent", "Float",
                          [](const Readings& r) { return number(r.disk_percent); }),
         member<Readings>(
             "diskMount", "String", [](const Readings& r) { return text(r.disk_mount); },
             "The mount point of the fullest mount, the one `diskPercent` is of."),
         member<Readings>(
             "otherDrives", "Int!",
             [](const Readings& r) { return gql::Output(int(r.other_drives)); },
             "The device's drives other than the one that holds `diskMount`, unmounted ones "
             "counted; 0 for a device whose drives the hub does not know (macOS)."),
         member<Readings>("vramPercent", "Float",
                          [](const Readings& r) { return number(r.vram_percent); }),
         member<Readings>("vramGpu", "Gpu", [](const Readings& r) {
             // The GPU is nested as an object of its own, so a client can ask for its name or
             // vendor in the same query.
             return r.vram_gpu ? gpu_output(*r.vram_gpu) : gql::Output(nullptr);
         })})));

    builder.add(with_origin<MetricPoint>(gql::object_type(
        "MetricPoint",
        "One point of a chart: the mean of its bucket, with the lowest and highest value in it.",
        {member<MetricPoint>("at", "DateTime!", [](const MetricPoint& p) { return instant(p.at); }),
         member<MetricPoint>("value", "Float!",
                             [](const MetricPoint& p) { return number(p.value); }),
         member<MetricPoint>("min", "Float", [](const MetricPoint& p) { return number(p.min); }),
         member<MetricPoint>("max", "Float",
                             [](const MetricPoint& p) { return number(p.max); })})));

    // The resolvers do not sort, so whoever builds a `MetricSeries` must put its points in oldest
    // first.
    builder.add(with_origin<MetricSeries>(gql::object_type(
        "MetricSeries",
        "The points of one series over a range, oldest first. Byte values are floating-point "
        "numbers, as the API's Float, because they pass 2^31.",
        {member<MetricSeries>(
             "kind", "MetricKind!",
             [](const MetricSeries& s) { return gql::Output(graphql_name(s.kind)); }),
         member<MetricSeries>("label", "String!",
                              [](const MetricSeries& s) { return gql::Output(s.label); }),
         member<MetricSeries>("gpuIndex", "Int",
                              [](const MetricSeries& s) {
                                  // The test is for presence and not for the value: index 0 is a
                                  // real GPU and goes out as 0, and only a series without an index
                                  // gives null.
                                  return s.gpu_index ? gql::Output(int(*s.gpu_index))
                                                     : gql::Output(nullptr);
                              }),
         member<MetricSeries>("points", "[MetricPoint!]!", [](const MetricSeries& s) {
             std::vector<gql::Output> items;
             items.reserve(s.points.size());
             for (const MetricPoint& p : s.points) {
                 items.push_back(gql::Output::object(p, "MetricPoint"));
             }
             return gql::Output::list(std::move(items));
         })})));

    // `sizeBytes` is passed on as the model holds it; the division its description speaks of has
    // to be done before the value gets here.
    builder.add(with_origin<Mount>(gql::object_type(
        "Mount",
        "A mounted file system and its latest use; a value is null without a recent "
        "sample.",
        {member<Mount>("path", "String!", [](const Mount& m) { return gql::Output(m.path); }),
         member<Mount>("usedBytes", "Float", [](const Mount& m) { return number(m.used_bytes); }),
         member<Mount>(
             "sizeBytes", "Float", [](const Mount& m) { return number(m.size_bytes); },
             "Used over the percent used: null while nothing is used, when it cannot be known."),
         member<Mount>("percent", "Float", [](const Mount& m) { return number(m.percent); })})));

    // The struct is `StorageDrive` but the API type is `Drive`, so outputs of this struct must
    // carry the tag `Drive`, as the `drives` resolver below does.
    builder.add(with_origin<StorageDrive>(gql::object_type(
        "Drive",
        "One row of the Storage section: a drive, or a mount that belongs to no drive the hub "
        "knows\n(a network file system, every mount of a macOS device), which has no name, kind "
        "or activity.",
        {member<StorageDrive>("name", "String", [](const StorageDrive& d) { return text(d.name); }),
         member<StorageDrive>("kind", "DriveKind",
                              [](const StorageDrive& d) {
                                  // A row for a mount on no known drive has no kind, so the
                                  // optional is checked before it is read.
                                  return d.kind ? gql::Output(graphql_name(*d.kind))
                                                : gql::Output(nullptr);
                              }),
         member<StorageDrive>("sizeBytes", "Float",
                              [](const StorageDrive& d) { return number(d.size_bytes); }),
         member<StorageDrive>("mounted", "Boolean!",
                              [](const StorageDrive& d) { return gql::Output(d.mounted); }),
         member<StorageDrive>("mounts", "[Mount!]!",
                              [](const StorageDrive& d) {
                                  std::vector<gql::Output> items;
                                  items.reserve(d.mounts.size());
                                  for (const Mount& m : d.mounts) {
                                      items.push_back(gql::Output::object(m, "Mount"));
                                  }
                                  return gql::Output::list(std::move(items));
                              }),
         member<StorageDrive>("readBps", "Float",
                              [](const StorageDrive& d) { return number(d.read_bps); }),
         member<StorageDrive>("writeBps", "Float",
                              [](const StorageDrive& d) { return number(d.write_bps); }),
         member<StorageDrive>("busyPercent", "Float",
                              [](const StorageDrive& d) { return number(d.busy_percent); })})));

    // The order promised in the description of `drives` must already be in the vector, since the
    // resolver only walks it.
    builder.add(with_origin<Storage>(gql::object_type(
        "Storage", "A device's storage, drive by drive.",
        {member<Storage>(
            "drives", "[Drive!]!",
            [](const Storage& s) {
                std::vector<gql::Output> items;
                items.reserve(s.drives.size());
                for (const StorageDrive& d : s.drives) {
                    items.push_back(gql::Output::object(d, "Drive"));
                }
                return gql::Output::list(std::move(items));
            },
            "Mounted drives by name, then mounts on no known drive by path, then unmounted "
            "drives by\nname.")})));
}

}  // namespace hub::fleet::metrics::graphql
