// Reading the operator's input and making clipboard streams.

#include "session/input.hpp"

#include "base64.hpp"
#include "numbers.hpp"
#include "utf8.hpp"

namespace gateway::session::input {

using guac_protocol::Instruction;

namespace {

std::optional<std::uint32_t> u32(const std::string& text) {
    auto v = parse_unsigned(text, UINT32_MAX);
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

Input Clipboard::read(const Instruction& in) {
    const std::string& op = in.opcode;
    const auto& a = in.args;
    if (op == "key") {
        if (a.size() < 2) {
            return Nothing{};
        }
        auto keysym = u32(a[0]);
        auto pressed = u32(a[1]);
        if (!keysym || !pressed) {
            return Nothing{};
        }
        return Key{*keysym, *pressed != 0};
    }
    if (op == "mouse") {
        if (a.size() < 3) {
            return Nothing{};
        }
        auto x = u32(a[0]);
        auto y = u32(a[1]);
        auto mask = u32(a[2]);
        if (!x || !y || !mask) {
            return Nothing{};
        }
        return Pointer{*x, *y, static_cast<std::uint8_t>(*mask & 0xFF)};
    }
    if (op == "size") {
        if (a.size() < 2) {
            return Nothing{};
        }
        auto w = u32(a[0]);
        auto h = u32(a[1]);
        if (!w || !h) {
            return Nothing{};
        }
        return Size{*w, *h};
    }
    if (op == "sync") {
        if (a.empty()) {
            return Nothing{};
        }
        return Sync{a[0]};
    }
    if (op == "disconnect") {
        return Disconnect{};
    }
    if (op == "clipboard") {
        stream_.reset();
        if (a.size() >= 2 && a[1] == "text/plain") {
            stream_ = Stream{a[0], std::string()};
        }
        return Nothing{};
    }
    if (op == "blob") {
        if (stream_ && !a.empty() && a[0] == stream_->name && stream_->buffer) {
            std::string decoded;
            if (a.size() < 2 || !base64::decode_into(a[1], decoded) ||
                stream_->buffer->size() + decoded.size() > max_clipboard_bytes) {
                stream_->buffer.reset();
            } else {
                stream_->buffer->append(decoded);
            }
        }
        return Nothing{};
    }
    if (op == "end") {
        if (stream_ && !a.empty() && a[0] == stream_->name) {
            auto buffer = std::move(stream_->buffer);
            stream_.reset();
            if (buffer && valid_utf8(*buffer)) {
                return Text{std::move(*buffer)};
            }
        }
        return Nothing{};
    }
    return Nothing{};
}

std::vector<Instruction> copy_to_client(std::string_view text) {
    std::vector<Instruction> out;
    out.push_back(Instruction{"clipboard", {"1", "text/plain"}});
    for (std::size_t at = 0; at < text.size(); at += clipboard_blob_bytes) {
        out.push_back(
            Instruction{"blob", {"1", base64::encode(text.substr(at, clipboard_blob_bytes))}});
    }
    out.push_back(Instruction{"end", {"1"}});
    return out;
}

}  // namespace gateway::session::input
