#pragma once

// Why the handshake refused an instruction.

#include <string>

namespace gateway::handshake {

enum class RefusalKind {
    SelectExpected,
    ProtocolNotServed,
    Unexpected,
    ConnectBeforeSize,
    BadValue,
    Unsupported,
};

struct Refusal {
    RefusalKind kind = RefusalKind::Unexpected;
    std::string argument;  // for BadValue: the name of the value that failed

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

inline Refusal bad_value(std::string name) {
    return Refusal{RefusalKind::BadValue, std::move(name)};
}

}  // namespace gateway::handshake
