/*
 * Decides for each instruction between browser and gateway whether it is forwarded, dropped,
 * answered, refused or ends the session; it does no I/O itself but returns a verdict. The two
 * directions have opposite defaults: `on_client` refuses what it does not know, `on_gateway`
 * passes it. Opening a stream marks its index as open or refused, and later `blob` and `end`
 * instructions are judged by that mark. A `required` from the gateway permits the `argv` answers
 * of the browser, so both directions of a session must go through the same `Relay`.
 */
#include "fleet/sessions/tunnel/relay.hpp"

#include <string>

#include "fleet/sessions/tunnel/decimal.hpp"

namespace hub::fleet::sessions::tunnel::relay {

namespace {

using CK = ClientVerdict::Kind;
using GK = GatewayVerdict::Kind;

// `on_gateway` lets a body of this type through even with downloads off, so that the shared drive
// can still be browsed.
constexpr std::string_view kDirectoryListing =
    "application/vnd.glyptodon.guacamole.stream-index+json";
constexpr std::string_view kDownloadOff = "Download is turned off for this device.";
constexpr std::string_view kForbidden = "771";
constexpr std::string_view kUnauthorized = "769";
constexpr std::string_view kAborted = "Aborted. See logs.";
constexpr std::string_view kServerError = "512";

ClientVerdict client(CK kind, Instruction in = {}) {
    return ClientVerdict{kind, std::move(in), EndReason::Operator};
}

GatewayVerdict gateway(GK kind, Instruction in = {}) {
    return GatewayVerdict{kind, std::move(in), EndReason::RemoteClosed};
}

// Empty when the argument is missing as well as when it is no valid stream index; callers need not
// check the count first.
std::optional<std::uint32_t> stream_at(const Instruction& in, std::size_t at) {
    if (at >= in.args.size()) {
        return std::nullopt;
    }
    return client::stream_index(in.args[at]);
}

// The stream argument of a gateway instruction that opens a stream.
std::optional<std::size_t> opened_stream_position(std::string_view opcode) {
    if (opcode == "img" || opcode == "audio" || opcode == "video" || opcode == "clipboard" ||
        opcode == "file" || opcode == "pipe" || opcode == "argv") {
        return 0;
    }
    // A `body` names its object first and the stream second.
    if (opcode == "body") {
        return 1;
    }
    return std::nullopt;
}

}  // namespace

// Sent back to the gateway in place of the download. For stream 4 the arguments are "4", the text
// and "771".
Instruction refused_download(std::uint32_t index) {
    return Instruction("ack",
                       {std::to_string(index), std::string(kDownloadOff), std::string(kForbidden)});
}

// `open` and `refuse` each clear the other mark, so an index reused for a new stream does not keep
// its old verdict.
void Relay::open(std::uint32_t index) {
    refused_client_streams_.reset(index);
    client_streams_.set(index);
}

void Relay::refuse(std::uint32_t index) {
    client_streams_.reset(index);
    refused_client_streams_.set(index);
}

// Gives 0 for a name that cannot be asked for, which adds nothing when or-ed in and makes
// `on_argv` refuse. `domain` counts only for RDP.
unsigned Relay::argument_bit(std::string_view name) const {
    if (name == "username") {
        return Username;
    }
    if (name == "password") {
        return Password;
    }
    if (name == "domain" && switches_.protocol == Protocol::Rdp) {
        return Domain;
    }
    return 0;
}

// `at` is the position of the stream index among the arguments. Both checks come before `open`, so
// a refused instruction leaves no mark behind.
ClientVerdict Relay::open_stream(Instruction in, std::size_t min_args, std::size_t at) {
    if (in.args.size() < min_args) {
        return client(CK::Refuse);
    }
    const auto index = stream_at(in, at);
    if (!index) {
        return client(CK::Refuse);
    }
    open(*index);
    return client(CK::Pass, std::move(in));
}

ClientVerdict Relay::on_stream(Instruction in) {
    const bool blob = in.opcode == "blob";
    // A `blob` needs an index and data, an `end` only the index.
    if (in.args.size() < (blob ? 2u : 1u)) {
        return client(CK::Refuse);
    }
    const auto index = stream_at(in, 0);
    if (!index) {
        return client(CK::Refuse);
    }
    // Both marks are read before an `end` clears them, since its own verdict still depends on
    // them. With paste off, `clipboard` on stream 3 marks it refused, its `blob` and `end` are
    // ignored, and another `blob` on 3 is then refused because no mark is left.
    const bool passed = client_streams_.test(*index);
    const bool refused = refused_client_streams_.test(*index);
    if (!blob) {
        client_streams_.reset(*index);
        refused_client_streams_.reset(*index);
    }
    if (passed) {
        return client(CK::Pass, std::move(in));
    }
    return client(refused ? CK::Ignore : CK::Refuse);
}

ClientVerdict Relay::on_argv(Instruction in) {
    if (in.args.size() < 3) {
        return client(CK::Refuse);
    }
    const auto index = stream_at(in, 0);
    if (!index) {
        return client(CK::Refuse);
    }
    // `color-scheme` may be sent at any time; other names need an open request. After `required`
    // with username and password, one `argv` for password clears that bit, and a second is refused
    // until the gateway asks again.
    if (in.args[2] != "color-scheme") {
        const unsigned bit = argument_bit(in.args[2]);
        if (bit == 0 || (pending_arguments_ & bit) == 0) {
            return client(CK::Refuse);
        }
        // Each request admits one answer.
        pending_arguments_ &= ~bit;
    }
    open(*index);
    return client(CK::Pass, std::move(in));
}

ClientVerdict Relay::on_client(Instruction in) {
    // A view into `in`, so it must not be used once `in` has been moved from.
    const std::string_view op = in.opcode;
    const std::size_t n = in.args.size();
    if (op.empty()) {
        return client::internal(in) ? client(CK::Reply, std::move(in)) : client(CK::Ignore);
    }
    if (op == "ack") {
        return client::ack(in) ? client(CK::Pass, std::move(in)) : client(CK::Refuse);
    }
    // An instruction with too few arguments matches nothing here and ends at the final refusal,
    // for example a `key` with one argument.
    if ((op == "key" && n >= 2) || (op == "mouse" && n >= 3) || (op == "touch" && n >= 7) ||
        (op == "sync" && n >= 1) || op == "nop") {
        return client(CK::Pass, std::move(in));
    }
    if (op == "size") {
        // What is forwarded is the rebuilt instruction, not the browser's own; one that cannot be
        // rebuilt is dropped without being refused.
        auto rebuilt = client::size(in);
        return rebuilt ? client(CK::Pass, std::move(*rebuilt)) : client(CK::Ignore);
    }
    if (op == "get") {
        const bool ok = switches_.shared_drive && client::object(in) && n >= 2;
        return ok ? client(CK::Pass, std::move(in)) : client(CK::Refuse);
    }
    if (op == "put") {
        // Writing needs the upload switch as well as the shared drive, whereas `get` above needs
        // the drive alone.
        if (!switches_.shared_drive || !switches_.upload || !client::object(in)) {
            return client(CK::Refuse);
        }
        return open_stream(std::move(in), 4, 1);
    }
    if (op == "file") {
        if (!switches_.shared_drive || !switches_.upload) {
            return client(CK::Refuse);
        }
        return open_stream(std::move(in), 3, 0);
    }
    if (op == "audio") {
        if (!switches_.microphone) {
            return client(CK::Refuse);
        }
        return open_stream(std::move(in), 2, 0);
    }
    if (op == "clipboard") {
        if (switches_.paste) {
            return open_stream(std::move(in), 2, 0);
        }
        // With paste off the stream is remembered as refused, so that the data following it is
        // dropped quietly. Only a malformed `clipboard` is refused outright.
        const auto index = n >= 2 ? stream_at(in, 0) : std::nullopt;
        if (!index) {
            return client(CK::Refuse);
        }
        refuse(*index);
        return client(CK::Ignore);
    }
    if (op == "argv") {
        return on_argv(std::move(in));
    }
    if (op == "blob" || op == "end") {
        return on_stream(std::move(in));
    }
    if (op == "disconnect") {
        return ClientVerdict{CK::Close, std::move(in), EndReason::Operator};
    }
    return client(CK::Refuse);
}

GatewayVerdict Relay::on_gateway_stream(Instruction in) {
    const auto index = stream_at(in, 0);
    if (in.opcode == "blob") {
        // If the index cannot be read, the data might belong to a refused stream, so it is dropped
        // while any such stream is open.
        const bool drop =
            index ? refused_gateway_streams_.test(*index) : refused_gateway_streams_.any();
        return drop ? gateway(GK::Ignore) : gateway(GK::Pass, std::move(in));
    }
    if (index) {
        // The browser never saw this stream open, so its end is hidden too, and the index becomes
        // free again.
        if (refused_gateway_streams_.test(*index)) {
            refused_gateway_streams_.reset(*index);
            return gateway(GK::Ignore);
        }
        return gateway(GK::Pass, std::move(in));
    }
    return refused_gateway_streams_.any() ? gateway(GK::Ignore) : gateway(GK::Pass, std::move(in));
}

GatewayVerdict Relay::on_gateway(Instruction in) {
    const std::string_view op = in.opcode;
    // A new stream clears an old refusal of its index before its own verdict is made. If a refused
    // file on stream 2 never ended, an `img` on 2 still gets its data through.
    if (const auto at = opened_stream_position(op)) {
        if (const auto index = stream_at(in, *at)) {
            refused_gateway_streams_.reset(*index);
        }
    }
    if (op.empty()) {
        return gateway(GK::Ignore);
    }
    if (op == "clipboard") {
        if (switches_.copy) {
            return gateway(GK::Pass, std::move(in));
        }
        if (const auto index = stream_at(in, 0)) {
            refused_gateway_streams_.set(*index);
        }
        return gateway(GK::Ignore);
    }
    if (op == "file" || op == "body") {
        const bool is_file = op == "file";
        // With downloads off but the drive shared, a `body` that is a directory listing passes
        // while other bodies are refused; a `file` is never a listing.
        const bool listing = !is_file && in.args.size() >= 3 && in.args[2] == kDirectoryListing;
        if (switches_.shared_drive && (switches_.download || listing)) {
            return gateway(GK::Pass, std::move(in));
        }
        const auto index = stream_at(in, is_file ? 0 : 1);
        if (!index) {
            return gateway(GK::Ignore);
        }
        refused_gateway_streams_.set(*index);
        return gateway(GK::Reply, refused_download(*index));
    }
    if (op == "blob" || op == "end") {
        return on_gateway_stream(std::move(in));
    }
    if (op == "required") {
        for (const auto& name : in.args) {
            // Unknown names add no bit, but the instruction still passes whole.
            pending_arguments_ |= argument_bit(name);
        }
        return gateway(GK::Pass, std::move(in));
    }
    if (op == "error") {
        // The browser gets a fixed text in place of the gateway's, and the status only if it
        // parses as a number: "519" is kept and ends as `GatewayError`, "769" ends as
        // `AuthFailed`, and an unreadable one becomes "512".
        std::string status(kServerError);
        if (in.args.size() >= 2) {
            if (const auto value = decimal(in.args[1])) {
                status = std::to_string(*value);
            }
        }
        const bool refused_sign_in = status == kUnauthorized || status == kForbidden;
        Instruction rewritten("error", {std::string(kAborted), status});
        return GatewayVerdict{GK::Close, std::move(rewritten),
                              refused_sign_in ? EndReason::AuthFailed : EndReason::GatewayError};
    }
    if (op == "disconnect") {
        return GatewayVerdict{GK::Close, std::move(in), EndReason::RemoteClosed};
    }
    return gateway(GK::Pass, std::move(in));
}

}  // namespace hub::fleet::sessions::tunnel::relay
