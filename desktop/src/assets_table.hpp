#pragma once

// The embedded front end as the build lays it out (see tools/embed_assets).

#include <cstddef>
#include <cstdint>

namespace pelko_desktop::assets::table {

struct Entry {
    const char* key;
    const char* type;
    std::size_t offset;  // into blob(), Brotli-compressed
    std::size_t size;
    const char* page_hashes;  // the inline scripts of an HTML page
};

extern const Entry entries[];
extern const std::uint32_t seeds[];
extern const std::size_t entry_count;
extern const std::size_t bucket_count;
extern const char* const global_script_hashes;
const unsigned char* blob();

}  // namespace pelko_desktop::assets::table
