#pragma once

// What one check attempt ends in: the result record, how the evaluation
// treats it, and the closed list of failure reasons whose texts are the
// messages of failed heartbeats.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hub::fleet::checks::probe::outcome {

using IpAddr = boost::asio::ip::address;
// Certificate and registration dates reach far past what a nanosecond
// clock holds (certificates valid to 9999 exist), so they keep seconds.
using Date = std::chrono::sys_seconds;

// How the evaluation treats a result.
enum class ResultKind : std::uint8_t { Plain = 0, Starting = 1, Warning = 2, Undecided = 3 };

std::string_view name(ResultKind k);

// The kind of an I/O error, written by its short lower-case description.
enum class IoKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    ResourceBusy,
    Other,
    Uncategorized,
};

// "connection refused", ..., "uncategorized error".
std::string_view description(IoKind k);
// The kind of an error code: operating-system errors by their errno, the
// end of a stream as "unexpected end of file", any other error "other
// error"; an errno without a kind "uncategorized error".
IoKind io_kind(const boost::system::error_code& ec);
IoKind io_kind_of_errno(int err);

// The reasons in their declaration order.
enum class Reason : std::uint8_t {
    NotPermitted,
    TimedOut,
    Unresolved,
    NoAddress,
    Connect,  // IoKind
    Handshake,
    CertificateExpired,
    CertificateNotYetValid,
    CertificateUnreadable,
    NoReply,
    IcmpSocket,  // IoKind
    Request,
    TooManyRedirects,
    InsecureRedirect,
    Status,  // HTTP status
    KeywordMissing,
    BodyNotJson,
    JsonQueryMissing,
    JsonMismatch,
    SecretMissing,
    BadConfig,
    DnsLookup,
    DnsMismatch,
    NotProbed,
    Secrets,
    SecretsUnbound,
    SecretsForOtherHost,
    NoPush,
    NeedsLink,
    Link,  // the SSH link's error text
    OutputCut,
    CommandFailed,
    OutputUnreadable,
    ContainerNotFound,
    ContainerState,  // word
    ContainerStarting,
    UnitNotFound,
    UnitState,  // word
    NeedsLocalApi,
    NoTailnetAddress,
    PingFailed,
    ProxyRefused,
    ProxyReplyUnreadable,
    ProxyReplyTooLong,
    SnmpMalformed,
    SnmpError,    // word
    SnmpNoValue,  // word
    SnmpMismatch,
    SnmpReport,  // word
    SnmpAuthentication,
    SnmpUnauthenticated,
    NeedsRdap,
    NoRdapService,
    RdapNotHttps,
    RdapTooLong,
    RdapUnreadable,
    DomainNotFound,
    NoExpiryDate,
    DomainExpiring,
    DomainExpired,
    UnresolvedInTime,
};

inline constexpr std::size_t reason_count = 61;

// One failure reason with the value it carries, if any.
class Failure {
  public:
    using Value = std::variant<std::monostate, IoKind, std::uint16_t, std::string>;

    // A reason that carries no value.
    Failure(Reason r) : reason_(r) {}

    static Failure connect(IoKind k) { return {Reason::Connect, k}; }
    static Failure connect(const boost::system::error_code& ec) { return connect(io_kind(ec)); }
    static Failure icmp_socket(IoKind k) { return {Reason::IcmpSocket, k}; }
    static Failure status(std::uint16_t code) { return {Reason::Status, code}; }
    static Failure link(std::string error) { return {Reason::Link, std::move(error)}; }
    // The word or phrase comes from the probe's own fixed list.
    static Failure container_state(std::string word) {
        return {Reason::ContainerState, std::move(word)};
    }
    static Failure unit_state(std::string word) { return {Reason::UnitState, std::move(word)}; }
    static Failure snmp_error(std::string word) { return {Reason::SnmpError, std::move(word)}; }
    static Failure snmp_no_value(std::string word) {
        return {Reason::SnmpNoValue, std::move(word)};
    }
    static Failure snmp_report(std::string word) { return {Reason::SnmpReport, std::move(word)}; }

    Reason reason() const { return reason_; }
    const Value& value() const { return value_; }

    // The message stored with the beat (uncleaned).
    std::string text() const;
    // The variant's name, "NotPermitted" and so on.
    std::string_view name() const;

    friend bool operator==(const Failure&, const Failure&) = default;

  private:
    Failure(Reason r, Value v) : reason_(r), value_(std::move(v)) {}

    Reason reason_;
    Value value_;
};

std::string_view name(Reason r);

// The longest message a result carries, in characters.
inline constexpr std::size_t message_limit = 512;

// One attempt's outcome.
struct ProbeResult {
    std::optional<std::string> message;
    std::optional<std::chrono::nanoseconds> response_time;
    std::optional<Date> cert_not_after;
    std::optional<Date> domain_not_after;
    bool ok = false;
    std::optional<IpAddr> address;
    ResultKind kind = ResultKind::Plain;

    // Not ok, Plain, the failure's cleaned text, nothing else.
    static ProbeResult failed(const Failure& f);
    // Ok (a pass that counts as degraded), Starting, the failure's text.
    static ProbeResult starting(const Failure& f);
    // A plain pass as a probe measured it.
    static ProbeResult passed(std::chrono::nanoseconds response_time,
                              std::optional<IpAddr> address = std::nullopt);

    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

}  // namespace hub::fleet::checks::probe::outcome
