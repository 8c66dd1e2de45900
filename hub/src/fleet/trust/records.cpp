/*
 * Turns a sighting into the record the trust store keeps, copying the seen value and rounding its
 * first-seen instant down to a whole microsecond.
 */
#include "fleet/trust/records.hpp"

namespace hub::fleet::trust {

HostKey host_key_of(const observations::Observation<public_key::PublicKey>& seen) {
    return HostKey{seen.value, stored_time(seen.first_seen)};
}

ServerCertificate server_certificate_of(
    const observations::Observation<certificate::PresentedCertificate>& seen) {
    return ServerCertificate{seen.value.fingerprint.rendered(':'), seen.value.subject,
                             seen.value.not_after, stored_time(seen.first_seen)};
}

}  // namespace hub::fleet::trust
