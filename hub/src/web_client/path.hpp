#pragma once

#include <cstdint>
#include <string_view>

namespace hub::web_client::path {

// What a browser client path asks for.
enum class Wanted : std::uint8_t {
    Asset = 0,           // under /_app/ but not /_app/immutable/
    ImmutableAsset = 1,  // under /_app/immutable/: cached for a year
    Refused = 2,         // a hidden or dot segment, or a NUL byte
    Page = 3,            // the application page itself
    FileOrPage = 5,      // a file, else a client-side route of the page
};

// Judged on the percent-decoded path with runs of "/" collapsed; the file
// service still gets the request's own path.
Wanted wanted(std::string_view path);

}  // namespace hub::web_client::path
