#pragma once

// Host name look-ups of the hub. Each name is asked on a c-ares channel of
// its own, driven on the asker's executor, so a name whose servers stall
// holds no thread and nothing another name waits for; askers of one name at
// once share one answer, and a look-up that every asker has given up ends.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "fleet/targets/targets.hpp"

namespace hub::fleet::targets::names {

// The longest one look-up runs, however long the resolver's own time-outs
// and attempts would take.
inline constexpr std::chrono::seconds name_limit{10};

// The addresses of `name`, asked as written, in the order the resolver
// gives them: `NotInTime` when no answer came within `name_limit` (or the
// servers gave none within resolv.conf's own time-outs), `Unresolved` for
// any other failure or an answer without addresses.
//
// /etc/hosts, resolv.conf (servers, search domains, ndots, time-outs,
// attempts) and the files/dns order of nsswitch.conf's hosts line are read
// as the system resolver reads them. A name that neither knows is asked of
// the system resolver too, on the blocking pool of names and within what is
// left of the limit, when that line names other sources (mDNS, LDAP, the
// machine's own name), without asking DNS again: names only those sources
// know keep resolving, while a silent DNS server never holds a thread.
boost::asio::awaitable<std::expected<std::vector<IpAddr>, TargetError>> resolve(std::string name);

}  // namespace hub::fleet::targets::names
