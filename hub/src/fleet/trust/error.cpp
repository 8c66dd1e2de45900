/*
 * Turns the errors of trust operations into text on two levels. `display` gives a fixed sentence
 * for a store or database failure, while `source_text` gives the detail of the held error, so a
 * caller that needs the cause has to ask for both. Conflicts get their full text from `sentence`
 * and have no further detail.
 */
#include "fleet/trust/error.hpp"

#include <fmt/format.h>

namespace hub::fleet::trust {

namespace {

// Joins the call operators of several lambdas in one object, so that `std::visit` picks the one
// matching the held alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view sentence(Conflict conflict) {
    switch (conflict) {
        case Conflict::KeyNotSeen:
            return "The hub has not seen a host key for this device in the last 15 minutes. "
                   "Test the connection, then accept the key it shows.";
        case Conflict::KeyDiffers:
            return "That fingerprint is not the key the hub saw for this device. Test the "
                   "connection again and compare the fingerprint.";
        case Conflict::CertificateNotSeen:
            return "The hub has not seen a server certificate for this device in the last 15 "
                   "minutes. Test the connection with RDP, then accept the certificate it shows.";
        case Conflict::CertificateDiffers:
            return "That fingerprint is not the certificate the hub saw for this device. Test "
                   "the connection again and compare the fingerprint.";
    }
    return "";
}

std::string_view display(AlgorithmMismatch) {
    return "host key row names another algorithm than its key";
}

// There is no catch-all, so a new alternative of `kind` needs its own sentence here. Each lambda
// returns `std::string` because `std::visit` wants one common result type.
std::string display(const Error& error) {
    return std::visit(
        Overloaded{
            [](const Error::NotFound& n) { return fmt::format("device {} not found", n.device); },
            [](Conflict c) { return std::string(sentence(c)); },
            [](const devices::Error&) { return std::string("device store error"); },
            [](const events::Error&) { return std::string("event store error"); },
            [](const pg::Error&) { return std::string("database error"); },
        },
        error.kind);
}

// The generic lambda takes `NotFound` and `Conflict`; for the other three the exact overloads win
// over it. A new alternative would land there too and give an empty text.
std::string source_text(const Error& error) {
    return std::visit(Overloaded{
                          [](const devices::Error& e) { return devices::describe(e); },
                          [](const events::Error& e) { return events::display(e); },
                          [](const pg::Error& e) { return pg::describe(e); },
                          [](const auto&) { return std::string(); },
                      },
                      error.kind);
}

}  // namespace hub::fleet::trust
