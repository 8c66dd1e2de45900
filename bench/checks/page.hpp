#pragma once

// The check page's reads through the hub against the same statements on
// bare libpq.

namespace bench_checks {

// Seeds a database of its own, prints both figures and their ratio; false
// when the hub's page failed.
bool compare_page();

}  // namespace bench_checks
