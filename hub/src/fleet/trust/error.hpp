#pragma once

// The error of every trust operation, the operator's sentences for a key or
// certificate that cannot be accepted, and the fault of a stored host key
// row that disagrees with itself.

#include <string>
#include <string_view>
#include <variant>

#include "fleet/devices/model.hpp"
#include "fleet/events/events.hpp"
#include "ids.hpp"
#include "pg/error.hpp"

namespace hub::fleet::trust {

// Why an acceptance refuses what the operator sent.
enum class Conflict { KeyNotSeen, KeyDiffers, CertificateNotSeen, CertificateDiffers };

// The sentence the operator reads.
std::string_view sentence(Conflict conflict);

// A host key row whose algorithm column is not the name inside its key.
struct AlgorithmMismatch {};
std::string_view display(AlgorithmMismatch);

struct Error {
    struct NotFound {
        ids::DeviceId device;
    };
    std::variant<NotFound, Conflict, devices::Error, events::Error, pg::Error> kind;

    static Error not_found(ids::DeviceId device) { return Error{NotFound{device}}; }
    static Error database(pg::Error e) { return Error{std::move(e)}; }
};

// "device <id> not found", the conflict's sentence, "device store error",
// "event store error" or "database error".
std::string display(const Error& error);
inline std::string describe(const Error& error) {
    return display(error);
}
// The held error's text for the three that hold one, else empty.
std::string source_text(const Error& error);

}  // namespace hub::fleet::trust
