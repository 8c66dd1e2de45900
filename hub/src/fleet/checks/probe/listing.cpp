/*
 * Decides whether a listing command's output can be read at all, reporting the first problem it
 * finds.
 */
#include "fleet/checks/probe/listing.hpp"

#include "fleet/checks/probe/utf8.hpp"

namespace hub::fleet::checks::probe::listing {

std::optional<outcome::Failure> unusable(const Listing& listing) {
    using outcome::Reason;
    if (listing.cut) {
        return outcome::Failure(Reason::OutputCut);
    }
    // An absent status compares unequal to 0, so it fails here too.
    if (listing.exit_status != 0u) {
        return outcome::Failure(Reason::CommandFailed);
    }
    if (!utf8::valid(listing.output)) {
        return outcome::Failure(Reason::OutputUnreadable);
    }
    return std::nullopt;
}

}  // namespace hub::fleet::checks::probe::listing
