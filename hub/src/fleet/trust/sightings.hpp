#pragma once

// The host keys and server certificates that connection tests saw, per
// endpoint, for the last 15 minutes: what an operator may accept. One value
// is made when serving starts; its copies share the two maps, each behind a
// mutex of its own held only for one lookup or recording.

#include <memory>
#include <mutex>
#include <optional>

#include "fleet/trust/certificate.hpp"
#include "fleet/trust/observations.hpp"
#include "fleet/trust/public_key.hpp"

namespace hub::fleet::trust::sightings {

using certificate::PresentedCertificate;
using observations::Endpoint;
using observations::Instant;
using observations::Observation;
using public_key::PublicKey;

class Sightings {
  public:
    Sightings();

    Observation<PublicKey> observe(const Endpoint& at, PublicKey key, Instant now) const;
    std::optional<Observation<PublicKey>> observed(const Endpoint& at, Instant now) const;

    Observation<PresentedCertificate> observe_certificate(const Endpoint& at,
                                                          PresentedCertificate certificate,
                                                          Instant now) const;
    std::optional<Observation<PresentedCertificate>> observed_certificate(const Endpoint& at,
                                                                          Instant now) const;

  private:
    template <class V>
    struct Locked {
        std::mutex mutex;
        observations::Observations<V> map;
    };

    std::shared_ptr<Locked<PublicKey>> keys_;
    std::shared_ptr<Locked<PresentedCertificate>> certificates_;
};

}  // namespace hub::fleet::trust::sightings
