// The client handshake: `select`, the answer to `args`, `ready`.

#include "guac_protocol/handshake.hpp"

#include <charconv>

#include "guac_protocol/decoder.hpp"
#include "wipe.hpp"

namespace guac_protocol {

namespace {

using Kind = HandshakeErrorKind;

constexpr std::size_t kNameCut = 32;
constexpr std::size_t kMessageCut = 128;
// The decoder's 128 elements less one for the opcode.
constexpr std::size_t kMaxArguments = 127;
constexpr std::string_view kVersionPrefix = "VERSION_";
constexpr std::string_view kSentVersion = "VERSION_1_5_0";

// The opcode comes from the other side and may be long, so the error keeps at most 32 characters
// of it, plus the ellipsis.
HandshakeError unexpected(std::string_view expected, std::string_view opcode) {
    HandshakeError e;
    e.kind = Kind::Unexpected;
    e.expected = std::string(expected);
    e.opcode = truncated(opcode, kNameCut);
    return e;
}

HandshakeError of(Kind kind) {
    HandshakeError e;
    e.kind = kind;
    return e;
}

bool digits_only(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// digits_only rules out an empty part, and from_chars reports a number too large for 32 bits, so
// both give nullopt instead of a wrong value.
std::optional<std::uint32_t> version_part(std::string_view text) {
    if (!digits_only(text)) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// VERSION_major_minor_patch at 1.5 or later; the patch is not compared.
bool supported_version(const Instruction& args) {
    if (args.args.empty()) {
        return false;
    }
    std::string_view text = args.args.front();
    if (!text.starts_with(kVersionPrefix)) {
        return false;
    }
    text.remove_prefix(kVersionPrefix.size());
    std::uint32_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        const auto cut = text.find('_');
        const bool last = i == 2;
        // The first two parts must be followed by "_" and the third must not. "1_5" fails at its
        // second part and "1_5_0_1" at its third.
        if (last != (cut == std::string_view::npos)) {
            return false;
        }
        auto part = version_part(last ? text : text.substr(0, cut));
        if (!part) {
            return false;
        }
        parts[i] = *part;
        if (!last) {
            text.remove_prefix(cut + 1);
        }
    }
    // Parts are compared as numbers, so 1_10_0 passes although "10" sorts before "5" as text.
    return parts[0] >= 2 || (parts[0] == 1 && parts[1] >= 5);
}

// "+" then digits, or digits, of 0 to 65535.
std::optional<std::uint16_t> status_of(std::string_view text) {
    // The sign is taken off before the digit check, so "+513" gives 513 while a lone "+" leaves
    // empty text and gives nullopt.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (!digits_only(text)) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Missing or unreadable arguments don't hide the error: with no arguments the kind is still
// ServerError, and a bad status simply stays unset.
HandshakeError server_error(const Instruction& in) {
    HandshakeError e = of(Kind::ServerError);
    if (!in.args.empty()) {
        e.message = truncated(in.args[0], kMessageCut);
    }
    if (in.args.size() >= 2) {
        e.status = status_of(in.args[1]);
    }
    return e;
}

void wipe_all(std::vector<Instruction>& list) {
    for (auto& in : list) {
        in.wipe_args();
    }
}

}  // namespace

namespace handshake {

// Builds an instruction only if it keeps to the decoder's own limits on elements and bytes. The
// size is found by encoding it once, and that text is wiped because it may hold a password. On
// refusal the arguments are wiped as well, and the error carries the opcode alone.
std::expected<Instruction, HandshakeError> sendable(std::string_view opcode,
                                                    std::vector<std::string> args) {
    Instruction in(std::string(opcode), std::move(args));
    std::size_t bytes = 0;
    bool fits = in.args.size() <= kMaxArguments;
    if (fits) {
        std::string text = encode(in);
        bytes = text.size();
        detail::wipe(text);
        fits = bytes <= max_instruction_bytes;
    }
    if (!fits) {
        in.wipe_args();
        HandshakeError e = of(Kind::NotSendable);
        e.opcode = std::string(opcode);
        return std::unexpected(std::move(e));
    }
    return in;
}

// A NUL is refused here because the decoder's syntax does not allow one in a value. The error
// names the opcode and the argument but leaves out the value, which may be secret.
std::expected<std::string, HandshakeError> checked(std::string_view opcode, std::string_view name,
                                                   std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
        HandshakeError e = of(Kind::NulInArgument);
        e.opcode = std::string(opcode);
        e.name = truncated(name, kNameCut);
        return std::unexpected(std::move(e));
    }
    return std::string(value);
}

// Answers the names in the order they were asked for, since the values are matched by position
// alone. The version goes first: for the names hostname and port the arguments are VERSION_1_5_0,
// the host and the port.
std::expected<Instruction, HandshakeError> connect(const ArgValues& values,
                                                   std::span<const std::string> names) {
    std::vector<std::string> args;
    args.reserve(names.size() + 1);
    args.emplace_back(kSentVersion);
    for (const auto& name : names) {
        const std::string* value = values.find(name);
        // A name with no value is sent as an empty string; leaving it out would shift every later
        // value by one place.
        auto copy = checked("connect", name, value != nullptr ? *value : std::string_view());
        if (!copy) {
            // The values copied so far are wiped here, as they have not yet reached sendable,
            // which does its own wiping.
            for (auto& a : args) {
                detail::wipe(a);
            }
            return std::unexpected(std::move(copy.error()));
        }
        args.push_back(std::move(*copy));
    }
    return sendable("connect", std::move(args));
}

}  // namespace handshake

// The caller gets both the state machine and the first instruction to send. The params wait inside
// until answer takes them out.
std::pair<Handshake, Instruction> Handshake::start(std::string_view selector,
                                                   ConnectParams params) {
    return {Handshake(std::move(params)), Instruction("select", {selector})};
}

// The error is stored as the state before it is moved into the result, so on_instruction can
// repeat it for whatever comes later.
std::expected<HandshakeStep, HandshakeError> Handshake::failed(HandshakeError e) {
    state_ = e;
    return std::unexpected(std::move(e));
}

// Must be called only while the state is AwaitingArgs, as std::get throws otherwise;
// on_instruction checks this first. It checks the version, the display and the time zone before
// building anything, then collects the whole reply in one Send.
std::expected<HandshakeStep, HandshakeError> Handshake::answer(const Instruction& args) {
    // The params leave the state whatever follows.
    ConnectParams params = std::move(std::get<AwaitingArgs>(state_).params);
    // Set early so that success needs no further change; each failure below overwrites it through
    // failed.
    state_ = AwaitingReady{};
    if (!supported_version(args)) {
        return failed(of(Kind::UnsupportedVersion));
    }
    if (params.width < 1 || params.width > 8192 || params.height < 1 || params.height > 8192 ||
        params.dpi < 48 || params.dpi > 480) {
        return failed(of(Kind::DisplayOutOfRange));
    }
    if (!connect::is_zone_name(params.time_zone)) {
        return failed(of(Kind::BadTimeZone));
    }
    Send send;
    // Appends one built instruction, or on error wipes those already collected and stores the
    // error in state_. Callers then return the error from state_, since the built result has been
    // moved from.
    auto add = [&](std::expected<Instruction, HandshakeError> built) -> bool {
        if (!built) {
            wipe_all(send.instructions);
            (void)failed(std::move(built.error()));
            return false;
        }
        send.instructions.push_back(std::move(*built));
        return true;
    };
    // The || chain stops at the first instruction that can't be built and fixes the order of
    // sending: size, audio, video, image, timezone, then name and connect below.
    if (!add(handshake::sendable("size",
                                 {std::to_string(params.width), std::to_string(params.height),
                                  std::to_string(params.dpi)})) ||
        !add(handshake::sendable("audio", params.audio)) ||
        !add(handshake::sendable("video", {})) ||
        !add(handshake::sendable("image", {"image/png", "image/jpeg", "image/webp"})) ||
        !add(handshake::sendable("timezone", {params.time_zone}))) {
        return std::unexpected(std::get<HandshakeError>(state_));
    }
    auto name = handshake::checked("name", "name", params.name);
    if (!name) {
        wipe_all(send.instructions);
        return failed(std::move(name.error()));
    }
    // The list is filled by push_back so that the string is moved; the elements of an initializer
    // list are const and would be copied.
    std::vector<std::string> name_args;
    name_args.push_back(std::move(*name));
    if (!add(handshake::sendable("name", std::move(name_args)))) {
        return std::unexpected(std::get<HandshakeError>(state_));
    }
    std::span<const std::string> names(args.args);
    // The first argument of args is the version, already checked, so only the rest are names to
    // look up. supported_version refused an empty list, which keeps subspan(1) in range.
    if (!add(handshake::connect(params.values, names.subspan(1)))) {
        return std::unexpected(std::get<HandshakeError>(state_));
    }
    return send;
}

// The order of the tests matters. A stored error comes first and is repeated unchanged. Finished
// comes before the nop test, so even a nop after ready is an error and replaces the finished
// state.
std::expected<HandshakeStep, HandshakeError> Handshake::on_instruction(Instruction in) {
    if (const auto* stored = std::get_if<HandshakeError>(&state_)) {
        return std::unexpected(*stored);
    }
    if (std::holds_alternative<Finished>(state_)) {
        return failed(unexpected("nothing after ready", in.opcode));
    }
    const bool awaiting_args = std::holds_alternative<AwaitingArgs>(state_);
    // Allowed in both waiting states: the empty Send means there is nothing to send, and the state
    // stays as it was.
    if (in.opcode == "nop") {
        return Send{};
    }
    if (in.opcode == "error") {
        return failed(server_error(in));
    }
    if (awaiting_args && in.opcode == "args") {
        return answer(in);
    }
    if (!awaiting_args && in.opcode == "ready") {
        if (in.args.empty() || in.args.front().empty()) {
            return failed(of(Kind::MissingConnectionId));
        }
        state_ = Finished{};
        return Ready{std::move(in.args.front())};
    }
    // Also reached by a second args, since answer has already moved the state on; the error then
    // says that ready was expected.
    return failed(unexpected(awaiting_args ? "args" : "ready", in.opcode));
}

}  // namespace guac_protocol
