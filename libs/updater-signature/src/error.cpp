// The fixed texts of the signature library's errors.

#include "updater_signature/error.hpp"

namespace updater_signature {

// Turns an error into a fixed text that carries no detail of the key or file concerned.
// NotVerified serves both signing and checking, so its text names both.
std::string_view display(SignatureError e) {
    switch (e) {
        case SignatureError::NotAKey:
            return "the file is not a minisign key";
        case SignatureError::NeedsPassword:
            return "the key file is encrypted and needs its password";
        case SignatureError::WrongPassword:
            return "the password does not open the key file";
        case SignatureError::NotVerified:
            return "the file could not be signed or the signature does not verify";
        case SignatureError::OtherVersion:
            return "the signature is not for this version";
        case SignatureError::OtherFile:
            return "the signature is not for this file";
    }
    // Reached only by a value outside the cases above; it gives the NotVerified text rather than
    // an empty view.
    return "the file could not be signed or the signature does not verify";
}

}  // namespace updater_signature
