/*
 * Checks operator input for sites and devices and builds the records that are stored. The
 * `validate_*` functions run the field checks and gather their failures in one `Problems` list
 * through `keep` and `keep_all`, so a form with several bad fields reports them together. A record
 * is returned only when that list is empty. Text fields are trimmed first, and it is the trimmed
 * text that is checked and kept. For a change, a field left out of the input stays unset in the
 * result, while settings groups are checked and replaced whole.
 */
#include "fleet/devices/rules.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <utility>

#include "text.hpp"

namespace hub::fleet::devices::rules {

namespace {

// Limits on names, kinds, tags, user names and domains count code points through `chars`; only the
// host limit counts bytes.
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kKindMax = 64;
constexpr std::size_t kTagsMax = 32;
constexpr std::size_t kTagMax = 32;
constexpr std::size_t kUserNameMax = 64;
constexpr std::size_t kDomainMax = 255;
constexpr std::size_t kHostMaxBytes = 253;
// Must stay at or below 255, because accepted limits are cast to one byte. The message below
// spells out the 100, so the two change together.
constexpr std::int32_t kSessionLimitMax = 100;

constexpr std::string_view kSessionLimit =
    "Enter a number from 1 to 100, or leave it empty for no limit.";
constexpr std::string_view kAgent = "Install the agent to use it: enrolling it sets this source.";

FieldError problem(std::string_view path, std::string message) {
    return FieldError{std::string(path), std::move(message)};
}

// The code points of valid UTF-8; invalid bytes count one each as U+FFFD.
template <class F>
void each_char(std::string_view s, F f) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        // `U8_NEXT` moves `i` forward itself, and sets `c` negative on an ill-formed sequence.
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
        f(c < 0 ? 0xFFFD : c);
    }
}

// Counts code points, not bytes or visible glyphs: "é" as one code point is two bytes and counts
// 1, but as "e" plus a combining accent it counts 2.
std::size_t chars(std::string_view s) {
    std::size_t count = 0;
    each_char(s, [&](UChar32) { ++count; });
    return count;
}

// Uses the Unicode property, so a no-break space or an ideographic space is found as well as an
// ASCII blank.
bool has_white_space(std::string_view s) {
    bool found = false;
    each_char(s, [&](UChar32 c) { found = found || u_isUWhiteSpace(c); });
    return found;
}

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s) {
    // The result is a view into `s`, so the caller's text must outlive it.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t start = 0;
    while (start < n) {
        // Decodes on a copy of the position, so `start` moves past a code point only once it is
        // known to be white space. An ill-formed byte stops the trimming and stays in the text.
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        start = next;
    }
    std::int32_t end = n;
    // The backward scan never passes `start`, so text made only of white space ends as an empty
    // view.
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Plain ASCII ranges, so the outcome does not depend on the locale and bytes of non-ASCII letters
// are refused.
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The input is wider than a port so that values such as -1 or 70000 can be seen and refused before
// the cast. Only an absent port takes the fallback; an explicit 0 is an error.
std::expected<std::uint16_t, FieldError> port_of(std::optional<std::int32_t> given,
                                                 std::uint16_t fallback, std::string_view path,
                                                 std::string_view protocol) {
    const std::int32_t port = given.value_or(fallback);
    if (port < 1 || port > 65535) {
        return std::unexpected(
            problem(path, fmt::format("The {} port must be between 1 and 65535.", protocol)));
    }
    return static_cast<std::uint16_t>(port);
}

// Returns a value or adds a problem, never neither. Callers depend on this: when `problems` is
// still empty, each optional filled through here holds a value and can be dereferenced.
template <class T>
std::optional<T> keep(std::expected<T, FieldError> checked, Problems& problems) {
    if (!checked) {
        problems.push_back(std::move(checked.error()));
        return std::nullopt;
    }
    return std::move(*checked);
}

// Does the same for checks that report several problems, appending them after those already
// gathered, so problems appear in the order of the checks.
template <class T>
std::optional<T> keep_all(Checked<T> checked, Problems& problems) {
    if (!checked) {
        problems.insert(problems.end(), checked.error().begin(), checked.error().end());
        return std::nullopt;
    }
    return std::move(*checked);
}

// A value is not enough for success: one problem in the list discards a record that was otherwise
// built.
template <class T>
Checked<T> finish(Problems problems, std::optional<T> value) {
    if (!problems.empty() || !value) {
        return std::unexpected(std::move(problems));
    }
    return std::move(*value);
}

// Operators may pick `None` or `Ssh` but not `Agent`, which keeps the "never Agent" promise of
// `RemoteForm`.
std::optional<MetricsSource> source_of(MetricsSource given, Problems& problems) {
    if (given == MetricsSource::Agent) {
        problems.push_back(problem("metricsSource", std::string(kAgent)));
        return std::nullopt;
    }
    return given;
}

}  // namespace

// `word` only changes the message, so that a site and a device can share the check; the problem's
// path is "name" for both.
std::expected<std::string, FieldError> name(std::string_view input, std::string_view word) {
    const std::string_view t = trim(input);
    if (!hub::text::is_plain(t)) {
        return std::unexpected(problem(
            "name", fmt::format("The {} cannot contain control characters or text-direction marks.",
                                word)));
    }
    const std::size_t n = chars(t);
    if (n < 1 || n > kNameMax) {
        return std::unexpected(
            problem("name", fmt::format("The {} must be 1 to {} characters.", word, kNameMax)));
    }
    return std::string(t);
}

std::expected<std::string, FieldError> kind(std::string_view input) {
    const std::string_view t = trim(input);
    if (!hub::text::is_plain(t)) {
        return std::unexpected(
            problem("kind", "The kind cannot contain control characters or text-direction marks."));
    }
    // A blank kind is not an error but means "server". The length check can therefore test the
    // upper bound alone.
    if (t.empty()) {
        return std::string("server");
    }
    if (chars(t) > kKindMax) {
        return std::unexpected(
            problem("kind", fmt::format("The kind must be at most {} characters.", kKindMax)));
    }
    return std::string(t);
}

// Stops at the first bad tag, so the list adds at most one problem to the form.
std::expected<std::vector<std::string>, FieldError> tags(const std::vector<std::string>& list) {
    // Counts the tags as given, before duplicates are dropped: 33 copies of one tag are refused.
    if (list.size() > kTagsMax) {
        return std::unexpected(
            problem("tags", fmt::format("A device can have at most {} tags.", kTagsMax)));
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string_view t = trim(list[i]);
        // Messages number the tags from 1 by their place in the input, duplicates included.
        const std::size_t number = i + 1;
        if (t.empty()) {
            return std::unexpected(problem("tags", fmt::format("Tag {} is empty.", number)));
        }
        if (!hub::text::is_plain(t)) {
            return std::unexpected(problem(
                "tags",
                fmt::format("Tag {} cannot contain control characters or text-direction marks.",
                            number)));
        }
        if (chars(t) > kTagMax) {
            return std::unexpected(problem(
                "tags", fmt::format("Tag {} is longer than {} characters.", number, kTagMax)));
        }
        // Tags are compared after trimming and by exact bytes, and the first one keeps its place:
        // " web", "web", "Web" gives "web", "Web". A linear search is enough for at most 32
        // entries.
        bool seen = false;
        for (const std::string& k : kept) {
            seen = seen || k == t;
        }
        if (!seen) {
            kept.emplace_back(t);
        }
    }
    return kept;
}

namespace text {

std::expected<std::string, FieldError> host(std::string_view input) {
    const std::string_view t = trim(input);
    auto refuse = [](std::string_view message) {
        return std::unexpected(problem("host", std::string(message)));
    };
    if (t.empty()) {
        return refuse("Enter a host name or IP address.");
    }
    // Must come before the colon test below, or an IPv6 literal such as "::1" would be taken for a
    // host with a port.
    if (scalars::parse_ip(t)) {
        return std::string(t);
    }
    if (t.find("://") != std::string_view::npos) {
        return refuse("Enter only the host name or IP address, without http:// or another scheme.");
    }
    if (t.find(':') != std::string_view::npos) {
        return refuse(
            "Enter only the host name or IP address, without a port. Set the SSH port under SSH.");
    }
    if (t.find('/') != std::string_view::npos) {
        return refuse("Enter only the host name or IP address, without a path.");
    }
    if (has_white_space(t)) {
        return refuse("The host cannot contain spaces.");
    }
    std::string_view bare = t;
    // One final dot, as in "nas.lan.", is left out of the checks but kept in the returned host.
    // Only one is dropped: "nas.." still ends in an empty label and is refused.
    if (bare.ends_with('.')) {
        bare.remove_suffix(1);
    }
    if (bare.size() > kHostMaxBytes) {
        return refuse("The host name can be at most 253 characters.");
    }
    std::string_view last;
    std::size_t at = 0;
    while (true) {
        // With no dot left, the `min` makes the label run to the end. For the input "." the name
        // is empty by now, so the first label is empty and is refused.
        const std::size_t dot = std::min(bare.find('.', at), bare.size());
        const std::string_view label = bare.substr(at, dot - at);
        bool ok = !label.empty() && label.size() <= 63 && !label.starts_with('-') &&
                  !label.ends_with('-');
        for (char c : label) {
            ok = ok && is_label_char(c);
        }
        if (!ok) {
            return refuse(
                "Use letters, digits and hyphens in labels of 1 to 63 characters separated by "
                "dots; a label cannot start or end with a hyphen.");
        }
        last = label;
        if (dot == bare.size()) {
            break;
        }
        at = dot + 1;
    }
    bool digits_only = true;
    for (char c : last) {
        digits_only = digits_only && c >= '0' && c <= '9';
    }
    if (digits_only) {
        return refuse("That is not a valid IP address, and a host name cannot end in digits only.");
    }
    return std::string(t);
}

// `required` only decides whether blank text is an error; the other checks apply either way.
// Callers pass the protocol's enabled flag, or false where a user name is optional, and get an
// empty string back for an accepted blank.
std::expected<std::string, FieldError> user_name(std::string_view input, bool required,
                                                 std::string_view path, std::string_view word) {
    const std::string_view t = trim(input);
    if (required && t.empty()) {
        return std::unexpected(problem(path, fmt::format("Enter the {}.", word)));
    }
    if (chars(t) > kUserNameMax) {
        return std::unexpected(
            problem(path, fmt::format("The {} can be at most {} characters.", word, kUserNameMax)));
    }
    // Written from `hub` down because a bare `text::` here would find the namespace this function
    // is in.
    if (!hub::text::is_plain(t)) {
        return std::unexpected(problem(
            path, fmt::format("The {} cannot contain control characters or text-direction marks.",
                              word)));
    }
    if (t.empty()) {
        return std::string();
    }
    if (has_white_space(t)) {
        return std::unexpected(problem(path, fmt::format("The {} cannot contain spaces.", word)));
    }
    return std::string(t);
}

}  // namespace text

Checked<SshSettings> ssh_settings(const SshSettingsInput& input) {
    Problems problems;
    // Both checks run before the list is tested, so a bad port and a bad user name are reported
    // together. Only the input is seen here: a change that sends SSH settings without a port gets
    // 22, not the port stored earlier.
    auto port = keep(port_of(input.port, 22, "ssh.port", "SSH"), problems);
    auto user = keep(
        text::user_name(input.username, input.enabled, "ssh.username", "SSH user name"), problems);
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // The dereferences rely on the test above, since `keep` leaves an optional empty only when it
    // adds a problem.
    return SshSettings{input.enabled, *port, std::move(*user), input.auth};
}

namespace remote {

Checked<RdpSettings> rdp_settings(const RdpSettingsInput& input) {
    Problems problems;
    auto port = keep(port_of(input.port, 3389, "rdp.port", "RDP"), problems);
    auto user = keep(
        text::user_name(input.username, input.enabled, "rdp.username", "RDP user name"), problems);
    std::optional<std::string> domain;
    // The view points into `input`, which outlives this call. An absent domain and a blank one
    // both become an empty view and so end as no domain.
    const std::string_view d = input.domain ? trim(*input.domain) : std::string_view();
    // The chain reports at most one problem for the domain, and fills it only when the earlier
    // tests have passed.
    if (chars(d) > kDomainMax) {
        problems.push_back(problem("rdp.domain", "The domain can be at most 255 characters."));
    } else if (!hub::text::is_plain(d)) {
        problems.push_back(problem(
            "rdp.domain", "The domain cannot contain control characters or text-direction marks."));
    } else if (has_white_space(d)) {
        problems.push_back(problem("rdp.domain", "The domain cannot contain spaces."));
    } else if (!d.empty()) {
        domain = std::string(d);
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return RdpSettings{.enabled = input.enabled,
                       .port = *port,
                       .username = std::move(*user),
                       .domain = std::move(domain),
                       .security = input.security,
                       .ignore_certificate = input.ignore_certificate,
                       .resize_method = input.resize_method,
                       .audio_out = input.audio_out,
                       .microphone = input.microphone,
                       .shared_drive = input.shared_drive};
}

Checked<VncSettings> vnc_settings(const VncSettingsInput& input) {
    Problems problems;
    auto port = keep(port_of(input.port, 5900, "vnc.port", "VNC"), problems);
    std::optional<std::string> user;
    // The user name stays optional even with VNC enabled, hence the false below. A blank one is
    // stored as absent, not as an empty string.
    if (input.username) {
        if (auto u = keep(text::user_name(*input.username, false, "vnc.username", "VNC user name"),
                          problems);
            u && !u->empty()) {
            user = std::move(*u);
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return VncSettings{input.enabled, *port, std::move(user)};
}

// Has three outcomes: an address, an empty optional for blank text, or a problem. The parser does
// not trim, so that is done first.
std::expected<std::optional<MacAddress>, FieldError> mac_address(std::string_view input) {
    const std::string_view t = trim(input);
    if (t.empty()) {
        return std::optional<MacAddress>{};
    }
    auto parsed = MacAddress::from_str(t);
    if (!parsed) {
        return std::unexpected(problem("macAddress", std::string(display(parsed.error()))));
    }
    return std::optional<MacAddress>{*parsed};
}

Checked<RemoteForm> new_remote(const NewDeviceInput& input) {
    Problems problems;
    // Parts missing from the input keep the defaults of `RemoteForm`, such as RDP and VNC turned
    // off and no session limit.
    RemoteForm form;
    if (input.rdp) {
        if (auto r = keep_all(rdp_settings(*input.rdp), problems)) {
            form.rdp = std::move(*r);
        }
    }
    if (input.vnc) {
        if (auto v = keep_all(vnc_settings(*input.vnc), problems)) {
            form.vnc = std::move(*v);
        }
    }
    if (input.mac_address) {
        if (auto m = keep(mac_address(*input.mac_address), problems)) {
            form.mac_address = *m;
        }
    }
    if (input.session_limit) {
        const std::int32_t limit = *input.session_limit;
        // Zero is refused here, because a new device gets no limit by leaving the field out. In
        // `remote_change` zero has a meaning of its own.
        if (limit < 1 || limit > kSessionLimitMax) {
            problems.push_back(problem("sessionLimit", std::string(kSessionLimit)));
        } else {
            form.session_limit = static_cast<std::uint8_t>(limit);
        }
    }
    if (input.metrics_source) {
        if (auto s = source_of(*input.metrics_source, problems)) {
            form.metrics_source = *s;
        }
    }
    if (input.transfer) {
        form.transfer = *input.transfer;
    }
    // The form is passed even when a part failed and was left at its default; the gathered
    // problems are what make `finish` reject it.
    return finish(std::move(problems), std::optional<RemoteForm>(std::move(form)));
}

Checked<RemoteChange> remote_change(const DeviceChangeInput& input) {
    Problems problems;
    RemoteChange change;
    if (input.rdp) {
        // A failed check leaves this empty, which would read as "not changed", but the problem
        // added with it makes `finish` refuse the whole change.
        change.rdp = keep_all(rdp_settings(*input.rdp), problems);
    }
    if (input.vnc) {
        change.vnc = keep_all(vnc_settings(*input.vnc), problems);
    }
    if (input.mac_address) {
        if (auto m = keep(mac_address(*input.mac_address), problems)) {
            // Two optionals are nested here. The outer one is empty when the check failed, the
            // inner one when the text was blank, and a blank address clears the stored one.
            // Leaving the field out keeps `Unchanged`.
            if (*m) {
                change.mac_address = **m;
            } else {
                change.mac_address = Cleared{};
            }
        }
    }
    if (input.session_limit) {
        const std::int32_t limit = *input.session_limit;
        // An absent limit already means "leave it as it is", so 0 is the way to remove it. The
        // test must come before the range check, which would refuse 0. An input of 5 sets the
        // limit to 5, and 101 is a problem.
        if (limit == 0) {
            change.session_limit = Cleared{};
        } else if (limit < 1 || limit > kSessionLimitMax) {
            problems.push_back(problem("sessionLimit", std::string(kSessionLimit)));
        } else {
            change.session_limit = static_cast<std::uint8_t>(limit);
        }
    }
    if (input.metrics_source) {
        change.metrics_source = source_of(*input.metrics_source, problems);
    }
    change.transfer = input.transfer;
    return finish(std::move(problems), std::optional<RemoteChange>(std::move(change)));
}

// Expects the result of a lookup, with empty meaning not found; that case is tested first because
// the later tests read the device. On success the same device is handed back by move.
std::expected<Device, FieldError> wake_relay(std::optional<Device> chosen, SiteId site) {
    if (!chosen) {
        return std::unexpected(problem("deviceId", "There is no such device."));
    }
    if (chosen->site_id != site) {
        return std::unexpected(problem("deviceId", "Choose a device at this site."));
    }
    if (!chosen->ssh.enabled) {
        return std::unexpected(problem(
            "deviceId", "Turn on SSH for this device first: the relay wakes devices over SSH."));
    }
    return std::move(*chosen);
}

}  // namespace remote

Checked<NewSite> validate_new_site(const NewSiteInput& input) {
    Problems problems;
    auto n = keep(name(input.name, "site name"), problems);
    // The name is the only thing checked, so a missing name means exactly one problem. The subnet
    // is taken as given, and an overlap with another site shows up only when the write fails.
    if (!n) {
        return std::unexpected(std::move(problems));
    }
    return NewSite{std::move(*n), input.subnet};
}

Checked<NewDevice> validate_new_device(const NewDeviceInput& input) {
    Problems problems;
    auto n = keep(name(input.name, "name"), problems);
    auto h = keep(text::host(input.host), problems);
    auto k = keep(kind(input.kind), problems);
    auto t = keep(tags(input.tags), problems);
    // Starts with default settings so that a device without SSH input still has a value to
    // dereference below. A failed check replaces it with an empty optional.
    std::optional<SshSettings> ssh = SshSettings{};
    if (input.ssh) {
        ssh = keep_all(ssh_settings(*input.ssh), problems);
    }
    // The local variable does not hide the namespace of the same name, because a name before `::`
    // is looked up among namespaces and types only.
    auto remote = keep_all(remote::new_remote(input), problems);
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return NewDevice{.site_id = input.site_id,
                     .name = std::move(*n),
                     .host = std::move(*h),
                     .kind = std::move(*k),
                     .os = input.os,
                     .tags = std::move(*t),
                     .ssh = std::move(*ssh),
                     .remote = std::move(*remote)};
}

Checked<DeviceChange> validate_change(const DeviceChangeInput& input) {
    Problems problems;
    DeviceChange change;
    if (input.name) {
        // A field that is present but invalid is left empty here, just like one that was not sent;
        // only `problems` tells them apart, so `change` must not be used before the list has been
        // tested.
        change.name = keep(name(*input.name, "name"), problems);
    }
    if (input.host) {
        change.host = keep(text::host(*input.host), problems);
    }
    if (input.kind) {
        change.kind = keep(kind(*input.kind), problems);
    }
    if (input.tags) {
        change.tags = keep(tags(*input.tags), problems);
    }
    if (input.ssh) {
        change.ssh = keep_all(ssh_settings(*input.ssh), problems);
    }
    // Runs even when no remote field was sent, in which case it succeeds with a change that leaves
    // the remote part as it was.
    if (auto remote = keep_all(remote::remote_change(input), problems)) {
        change.remote = std::move(*remote);
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // These three are copied without a check. A site that does not exist is caught by the foreign
    // key at the write, which `records::write_error` turns into a problem on "siteId".
    change.site_id = input.site_id;
    change.os = input.os;
    change.maintenance = input.maintenance;
    return change;
}

}  // namespace hub::fleet::devices::rules
