// Boost.JSON and Boost.URL from their sources: Debian's compiled libraries
// are built for libstdc++, the fuzz targets use libc++.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
