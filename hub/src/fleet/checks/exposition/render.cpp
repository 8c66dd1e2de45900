/*
 * Writes the snapshot as text, one metric family after another, because the format wants all lines
 * of a metric together under its header. Label sets are built first and reused by the check
 * families, while a rule per family picks the value or leaves the check out. The uptime family has
 * its own loop, since a check can have three lines there, and device lines come last.
 */
#include "fleet/checks/exposition/render.hpp"

#include <charconv>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "text.hpp"

namespace hub::fleet::checks::exposition {

namespace {

constexpr std::size_t kLabelLimit = 200;
constexpr std::array<std::string_view, 3> kWindows = {"1d", "7d", "30d"};

// These digits are the contract that the help texts of both status metrics spell out, so a change
// here must be made there too. The return after the switch covers a value outside the enum.
char code(model::Status s) {
    switch (s) {
        case model::Status::Down:
            return '0';
        case model::Status::Up:
            return '1';
        case model::Status::Degraded:
            return '2';
        case model::Status::Maintenance:
            return '3';
        case model::Status::Unknown:
            return '4';
    }
    return '4';
}

void header(std::string& out, std::string_view name, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" gauge\n");
}

void line(std::string& out, std::string_view name, std::string_view labels,
          std::string_view value) {
    out.append(name).append("{").append(labels).append("} ").append(value).append("\n");
}

using Labelled = std::vector<std::pair<std::string, const model::CheckSample*>>;
using Rule = std::function<std::optional<std::string>(const model::CheckSample&)>;

// The header is written even when no check has a value. A check whose rule gives nothing has no
// line, which differs from reporting 0.
void family(std::string& out, std::string_view name, std::string_view help, const Labelled& checks,
            const Rule& value) {
    header(out, name, help);
    for (const auto& [labels, sample] : checks) {
        if (auto v = value(*sample)) {
            line(out, name, labels, *v);
        }
    }
}

}  // namespace

namespace labels {

std::string label_value(std::string_view text) {
    // Cleaning comes before escaping, so the length limit cannot cut an escape in half. The
    // escaped text may be longer than the limit: 200 backslashes become 400 characters.
    const std::string cleaned = text::clean(text, kLabelLimit);
    std::string out;
    out.reserve(cleaned.size());
    // Going byte by byte works for UTF-8, where the bytes of a multi-byte character never equal a
    // backslash, quote or newline.
    for (char c : cleaned) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace labels

std::string number(double v) {
    // Without a precision the fixed form is the shortest that reads back.
    char buf[400];
    // The buffer has room for any finite double in fixed form: the largest has 309 digits before
    // the point, and the smallest need a little over 320 characters.
    auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, done.ptr);
}

std::string device_labels(const model::DeviceIdentity& d) {
    return "device_id=\"" + labels::label_value(d.id.to_string()) + "\",device_name=\"" +
           labels::label_value(d.name) + "\",site=\"" + labels::label_value(d.site_id.to_string()) +
           "\"";
}

std::string check_labels(const model::CheckSample& c) {
    return "check_id=\"" + labels::label_value(c.id.to_string()) + "\",check_name=\"" +
           labels::label_value(c.name) + "\",check_type=\"" +
           labels::label_value(c.check_type.sql()) + "\"," + device_labels(c.device);
}

std::string render(const model::Snapshot& snapshot) {
    Labelled checks;
    checks.reserve(snapshot.checks.size());
    for (const model::CheckSample& c : snapshot.checks) {
        checks.emplace_back(check_labels(c), &c);
    }
    std::string out;
    family(out, "pelko_check_status",
           "Check status: 0 Down, 1 Up, 2 Degraded, 3 Maintenance, 4 Unknown or paused.", checks,
           [](const model::CheckSample& c) { return std::string(1, code(c.status)); });
    family(out, "pelko_check_up", "1 when the check is Up or Degraded, else 0.", checks,
           [](const model::CheckSample& c) {
               // Maintenance and Unknown give 0 like Down, so the status metric is needed to tell
               // them apart.
               const bool up = c.status == model::Status::Up || c.status == model::Status::Degraded;
               return std::string(up ? "1" : "0");
           });
    family(out, "pelko_check_response_time_seconds",
           "Response time of the check's last heartbeat, in seconds.", checks,
           [](const model::CheckSample& c) -> std::optional<std::string> {
               if (!c.response_ms) {
                   return std::nullopt;
               }
               // Stored milliseconds become seconds: 1250 is written as 1.25.
               return number(static_cast<double>(*c.response_ms) / 1000.0);
           });
    constexpr std::string_view uptime = "pelko_check_uptime_ratio";
    header(out, uptime, "Share of counted beats that were Up or Degraded over the window.");
    // The window label is appended to the check's own labels, and index w ties kWindows to the
    // same position of the uptime array, so both must keep one order. A window without a ratio is
    // skipped.
    for (const auto& [labels, sample] : checks) {
        for (std::size_t w = 0; w < kWindows.size(); ++w) {
            if (sample->uptime[w]) {
                line(out, uptime, labels + ",window=\"" + std::string(kWindows[w]) + "\"",
                     number(*sample->uptime[w]));
            }
        }
    }
    family(out, "pelko_check_certificate_days_left",
           "Whole days until the check's TLS certificate expires.", checks,
           [](const model::CheckSample& c) -> std::optional<std::string> {
               if (!c.certificate_days_left) {
                   return std::nullopt;
               }
               // A count below zero is written as it is and means the date has passed.
               return std::to_string(*c.certificate_days_left);
           });
    family(out, "pelko_check_domain_days_left",
           "Whole days until the checked domain's registration expires, from the last date the "
           "registry gave.",
           checks, [](const model::CheckSample& c) -> std::optional<std::string> {
               if (!c.domain_days_left) {
                   return std::nullopt;
               }
               return std::to_string(*c.domain_days_left);
           });
    constexpr std::string_view devices = "pelko_device_status";
    header(out, devices, "Device status: 0 Down, 1 Up, 2 Degraded, 3 Maintenance, 4 Unknown.");
    for (const model::DeviceSample& d : snapshot.devices) {
        line(out, devices, device_labels(d.device), std::string(1, code(d.status)));
    }
    return out;
}

}  // namespace hub::fleet::checks::exposition
