/*
 * Records and looks up sightings by passing each call to one of two maps while holding that map's
 * mutex, so work on keys never waits for work on certificates. The recording methods are const yet
 * change the maps, because constness stops at the shared pointers.
 */
#include "fleet/trust/sightings.hpp"

namespace hub::fleet::trust::sightings {

Sightings::Sightings()
    : keys_(std::make_shared<Locked<PublicKey>>()),
      certificates_(std::make_shared<Locked<PresentedCertificate>>()) {}

Observation<PublicKey> Sightings::observe(const Endpoint& at, PublicKey key, Instant now) const {
    std::lock_guard lock(keys_->mutex);
    // The returned observation is built before the guard unlocks, so the caller needs no mutex to
    // read it.
    return keys_->map.record(at, std::move(key), now);
}

std::optional<Observation<PublicKey>> Sightings::observed(const Endpoint& at, Instant now) const {
    std::lock_guard lock(keys_->mutex);
    return keys_->map.find(at, now);
}

Observation<PresentedCertificate> Sightings::observe_certificate(const Endpoint& at,
                                                                 PresentedCertificate certificate,
                                                                 Instant now) const {
    std::lock_guard lock(certificates_->mutex);
    return certificates_->map.record(at, std::move(certificate), now);
}

std::optional<Observation<PresentedCertificate>> Sightings::observed_certificate(
    const Endpoint& at, Instant now) const {
    std::lock_guard lock(certificates_->mutex);
    return certificates_->map.find(at, now);
}

}  // namespace hub::fleet::trust::sightings
