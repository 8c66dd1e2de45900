/*
 * Turns the results of probes into names and messages. System and asio errors are first reduced to
 * an IoKind, which a Failure can carry as its value. Failure::text puts that value into the
 * pattern for its reason, and the ProbeResult factories turn the text into a cleaned, limited
 * message. Both tables are indexed by enum value, so their order is tied to the enums'
 * declarations.
 */
#include "fleet/checks/probe/outcome.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>

#include "text.hpp"

namespace hub::fleet::checks::probe::outcome {

namespace {

struct ReasonInfo {
    std::string_view name;
    std::string_view text;  // "{}" where a carried value goes
};

// Entry n belongs to the Reason with value n, so a new reason needs its entry at the same position
// as in the enum. An entry too many does not compile, but one too few does: the last reasons would
// then have an empty name and text. Swapped entries go unnoticed by the compiler and give wrong
// messages. Use at most one "{}" in a text, since only the first is replaced.
constexpr std::array<ReasonInfo, reason_count> reasons{{
    {"NotPermitted", "the address is not permitted"},
    {"TimedOut", "the check timed out"},
    {"Unresolved", "the name did not resolve"},
    {"NoAddress", "the host has no address of the requested version"},
    {"Connect", "the connection failed: {}"},
    {"Handshake", "the TLS handshake failed"},
    {"CertificateExpired", "the certificate has expired"},
    {"CertificateNotYetValid", "the certificate is not valid yet"},
    {"CertificateUnreadable", "the certificate cannot be read"},
    {"NoReply", "no ICMP reply"},
    {"IcmpSocket", "the ICMP socket is unavailable: {}"},
    {"Request", "the request failed"},
    {"TooManyRedirects", "too many redirects"},
    {"InsecureRedirect", "a redirect left HTTPS while secrets are attached"},
    {"Status", "unexpected status {}"},
    {"KeywordMissing", "the keyword was not found in the first 1 MiB of the body"},
    {"BodyNotJson", "the body is not JSON"},
    {"JsonQueryMissing", "the JSON query found no value"},
    {"JsonMismatch", "the JSON value is not the expected one"},
    {"SecretMissing", "a secret of the configuration is missing"},
    {"BadConfig", "the configuration is not valid"},
    {"DnsLookup", "the DNS lookup failed"},
    {"DnsMismatch", "the DNS answer is not the expected one"},
    {"NotProbed", "this check type is not probed by the hub"},
    {"Secrets", "the check secrets cannot be opened"},
    {"SecretsUnbound", "the check secrets do not match its configuration"},
    {"SecretsForOtherHost",
     "the device host changed after the SNMP secrets were entered, so they are not sent: enter "
     "the community or the v3 passwords again"},
    {"NoPush", "no push received"},
    {"NeedsLink", "this check runs through the SSH link"},
    {"Link", "the SSH link failed: {}"},
    {"OutputCut", "the command output was longer than the hub reads"},
    {"CommandFailed", "the command exited with an error"},
    {"OutputUnreadable", "the command output cannot be read"},
    {"ContainerNotFound", "the container was not found"},
    {"ContainerState", "the container is {}"},
    {"ContainerStarting", "the container health check is still starting"},
    {"UnitNotFound", "the unit was not found"},
    {"UnitState", "the unit is {}"},
    {"NeedsLocalApi", "Tailscale ping needs the LocalAPI proxy (PELKO_TAILSCALE_LOCALAPI)"},
    {"NoTailnetAddress", "the target has no Tailscale address the hub may ping"},
    {"PingFailed", "the Tailscale ping got no answer"},
    {"ProxyRefused", "the LocalAPI proxy refused the ping"},
    {"ProxyReplyUnreadable", "the LocalAPI proxy reply cannot be read"},
    {"ProxyReplyTooLong", "the LocalAPI proxy reply was longer than the hub reads"},
    {"SnmpMalformed", "the SNMP reply cannot be read"},
    {"SnmpError", "the agent answered with error {}"},
    {"SnmpNoValue", "the OID has no value ({})"},
    {"SnmpMismatch", "the SNMP value is not the expected one"},
    {"SnmpReport", "the agent refused the request: {}"},
    {"SnmpAuthentication", "the SNMP reply failed authentication"},
    {"SnmpUnauthenticated", "the SNMP reply was not authenticated"},
    {"NeedsRdap", "this check reads RDAP through the scheduler"},
    {"NoRdapService", "the IANA bootstrap names no RDAP service for this domain"},
    {"RdapNotHttps", "an RDAP address is not HTTPS"},
    {"RdapTooLong", "the RDAP answer was longer than the hub reads"},
    {"RdapUnreadable", "the RDAP answer cannot be read"},
    {"DomainNotFound",
     "the registry does not know this domain: check that it is the registered domain, such as "
     "example.net rather than www.example.net"},
    {"NoExpiryDate", "the RDAP reply gives no expiry date"},
    {"DomainExpiring", "the domain registration expires within its warning days"},
    {"DomainExpired", "the domain registration has expired"},
    {"UnresolvedInTime", "the name did not resolve in 10 s"},
}};

// In the order of IoKind, which is the index. The fixed size of 24 has to grow with the enum,
// because description does not check its index.
constexpr std::array<std::string_view, 24> io_descriptions{
    "entity not found",
    "permission denied",
    "connection refused",
    "connection reset",
    "host unreachable",
    "network unreachable",
    "connection aborted",
    "not connected",
    "address in use",
    "address not available",
    "network down",
    "broken pipe",
    "entity already exists",
    "operation would block",
    "invalid input parameter",
    "invalid data",
    "timed out",
    "operation interrupted",
    "unsupported",
    "unexpected end of file",
    "out of memory",
    "resource busy",
    "other error",
    "uncategorized error",
};

}  // namespace

// With no default label, compilers can warn about an enumerator that is not handled. The return
// after the switch covers values outside the enum.
std::string_view name(ResultKind k) {
    switch (k) {
        case ResultKind::Plain:
            return "Plain";
        case ResultKind::Starting:
            return "Starting";
        case ResultKind::Warning:
            return "Warning";
        case ResultKind::Undecided:
            return "Undecided";
    }
    return "Plain";
}

std::string_view description(IoKind k) {
    return io_descriptions[static_cast<std::size_t>(k)];
}

// Takes the errno value as an argument, so callers can save it before cleanup calls change it.
// Several codes may share a kind: EPERM and EACCES both read as permission denied.
IoKind io_kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
            return IoKind::NotFound;
        case EPERM:
        case EACCES:
            return IoKind::PermissionDenied;
        case ECONNREFUSED:
            return IoKind::ConnectionRefused;
        case ECONNRESET:
            return IoKind::ConnectionReset;
        case EHOSTUNREACH:
            return IoKind::HostUnreachable;
        case ENETUNREACH:
            return IoKind::NetworkUnreachable;
        case ECONNABORTED:
            return IoKind::ConnectionAborted;
        case ENOTCONN:
            return IoKind::NotConnected;
        case EADDRINUSE:
            return IoKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoKind::AddrNotAvailable;
        case ENETDOWN:
            return IoKind::NetworkDown;
        case EPIPE:
            return IoKind::BrokenPipe;
        case EEXIST:
            return IoKind::AlreadyExists;
        // EWOULDBLOCK has the same value on Linux, where a label of its own would be a duplicate
        // case.
        case EAGAIN:
            return IoKind::WouldBlock;
        case EINVAL:
            return IoKind::InvalidInput;
        case ETIMEDOUT:
            return IoKind::TimedOut;
        case EINTR:
            return IoKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT:
            return IoKind::Unsupported;
        case ENOMEM:
            return IoKind::OutOfMemory;
        case EBUSY:
            return IoKind::ResourceBusy;
        // An operating system error without a mapping; io_kind uses Other for errors from
        // elsewhere.
        default:
            return IoKind::Uncategorized;
    }
}

// A number has meaning only within its category: 2 is ENOENT as a system error but something else
// in asio's own categories. The category is therefore tested before the value goes to the errno
// table. End of file is asio's own code, not an errno, and needs its separate test.
IoKind io_kind(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return io_kind_of_errno(ec.value());
    }
    if (ec == boost::asio::error::eof) {
        return IoKind::UnexpectedEof;
    }
    return IoKind::Other;
}

std::string_view name(Reason r) {
    return reasons[static_cast<std::size_t>(r)].name;
}

// The qualifier is needed, because inside the class the member name hides the free functions.
std::string_view Failure::name() const {
    return outcome::name(reason_);
}

// A pattern without "{}" is returned as it is, and a carried value is ignored. For "unexpected
// status {}" with 503, at is 18: the 18 characters before the braces, then "503", then the empty
// rest after at + 2 give "unexpected status 503".
std::string Failure::text() const {
    auto pattern = reasons[static_cast<std::size_t>(reason_)].text;
    auto at = pattern.find("{}");
    if (at == std::string_view::npos) {
        return std::string(pattern);
    }
    std::string value = std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, IoKind>) {
                return std::string(description(v));
            } else if constexpr (std::is_same_v<V, std::uint16_t>) {
                return fmt::format("{}", v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                return v;
            } else {
                // Reached for the remaining alternatives of value_. The braces are then replaced
                // by nothing, so "the unit is {}" would end after "is ".
                return {};
            }
        },
        value_);
    std::string out;
    out.reserve(pattern.size() + value.size());
    out.append(pattern.substr(0, at)).append(value).append(pattern.substr(at + 2));
    return out;
}

// Leaves kind at its default; a caller that wants another one sets it afterwards, as the ICMP
// probe does for Undecided.
ProbeResult ProbeResult::failed(const Failure& f) {
    ProbeResult r;
    r.message = text::clean(f.text(), message_limit);
    return r;
}

// Counts as ok, yet keeps the message built by failed, so the reason for waiting stays visible.
ProbeResult ProbeResult::starting(const Failure& f) {
    ProbeResult r = failed(f);
    r.ok = true;
    r.kind = ResultKind::Starting;
    return r;
}

// The ICMP probe passes the address here, while the HTTP probe leaves it out and fills it in from
// the response's peer afterwards. No message is set.
ProbeResult ProbeResult::passed(std::chrono::nanoseconds response_time,
                                std::optional<IpAddr> address) {
    ProbeResult r;
    r.ok = true;
    r.response_time = response_time;
    r.address = address;
    return r;
}

}  // namespace hub::fleet::checks::probe::outcome
