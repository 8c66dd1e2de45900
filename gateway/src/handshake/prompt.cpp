// The steps of the operator prompt.

#include "handshake/prompt.hpp"

#include <algorithm>

#include "base64.hpp"
#include "handshake/handshake.hpp"
#include "utf8.hpp"

namespace gateway::handshake {

using guac_protocol::Instruction;

namespace {

// Collects missing credentials one stream at a time. ask() lists the kinds wanted, `argv` moves
// one of them from missing_ into the open stream, `blob` adds decoded bytes and `end` turns them
// into a Received. A failure goes through refuse(), which puts the kind back in missing_ so that
// it can be sent again.
Instruction accepted(const std::string& stream) {
    return Instruction{"ack", {stream, "OK", "0"}};
}

Instruction refused(const std::string& stream) {
    return Instruction{"ack", {stream, "Refused", "768"}};
}

}  // namespace

std::string_view wire_name(Credential c) {
    return c == Credential::Username ? "username" : "password";
}

std::pair<Prompt, Instruction> Prompt::ask(const std::vector<Credential>& kinds) {
    Prompt p;
    for (auto k : kinds) {
        if (std::find(p.missing_.begin(), p.missing_.end(), k) == p.missing_.end()) {
            p.missing_.push_back(k);
        }
    }
    // Built before the move below, which empties the list it reads.
    auto req = p.required();
    return {std::move(p), std::move(req)};
}

Instruction Prompt::required() const {
    Instruction out{"required", {}};
    for (auto k : missing_) {
        out.args.emplace_back(wire_name(k));
    }
    return out;
}

PromptStep Prompt::on_instruction(const Instruction& in) {
    // A client may send further blobs before it sees the refusal; the remembered name lets those
    // get the same answer.
    const bool is_refused = refused_ && !in.args.empty() && in.args[0] == *refused_;
    const bool is_open = open_ && !in.args.empty() && in.args[0] == open_->name;
    if (in.opcode == "end") {
        if (is_refused) {
            return refused(*refused_);
        }
        if (is_open) {
            return on_end();
        }
        return NoStep{};
    }
    if (in.opcode == "blob") {
        if (is_refused) {
            return refused(*refused_);
        }
        if (is_open) {
            return on_blob(in);
        }
        return NoStep{};
    }
    if (in.opcode == "argv") {
        if (in.args.size() < 3) {
            return NoStep{};
        }
        const std::string& name = in.args[2];
        auto it = std::find_if(missing_.begin(), missing_.end(),
                               [&](Credential k) { return wire_name(k) == name; });
        // A kind that is not wanted, or a second stream while one is open, is refused without
        // disturbing the open one.
        if (it != missing_.end() && !open_) {
            const Credential kind = *it;
            missing_.erase(it);
            open_.emplace(Stream{in.args[0], kind, WipedBytes()});
            // Room for the whole limit at once, so that appending need not reallocate and leave a
            // copy of the secret behind.
            open_->buffer.str().reserve(max_secret_bytes);
            // The new stream may reuse the refused name, and its blobs would then be turned away.
            refused_.reset();
            return accepted(in.args[0]);
        }
        return refused(in.args[0]);
    }
    return NoStep{};
}

PromptStep Prompt::on_blob(const Instruction& in) {
    // Taken out first, so each refusal below leaves no stream open; only success puts it back.
    Stream stream = std::move(*open_);
    open_.reset();
    if (in.args.size() < 2) {
        return refuse(std::move(stream.name), stream.kind);
    }
    WipedBytes decoded;
    if (!base64::decode_into(in.args[1], decoded.str())) {
        return refuse(std::move(stream.name), stream.kind);
    }
    // The limit covers all blobs together: with 4000 bytes held, 96 more fit and 97 do not.
    if (stream.buffer.size() + decoded.size() > max_secret_bytes) {
        return refuse(std::move(stream.name), stream.kind);
    }
    stream.buffer.str().append(decoded.str());
    auto ack = accepted(stream.name);
    open_.emplace(std::move(stream));
    return ack;
}

PromptStep Prompt::on_end() {
    Stream stream = std::move(*open_);
    open_.reset();
    // UTF-8 is checked only here because a character may be split between two blobs.
    if (stream.buffer.size() == 0 || !valid_utf8(stream.buffer.str())) {
        return refuse(std::move(stream.name), stream.kind);
    }
    return Received{Secret(stream.buffer.str()), stream.kind, accepted(stream.name)};
}

// The bytes received so far are dropped. With the kind back in missing_, complete() stays false
// and required() names it again. Only the latest refused stream is remembered.
PromptStep Prompt::refuse(std::string stream, Credential kind) {
    missing_.push_back(kind);
    auto ack = refused(stream);
    refused_ = std::move(stream);
    return ack;
}

}  // namespace gateway::handshake
