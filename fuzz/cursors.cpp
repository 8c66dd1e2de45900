// Page cursors of the event log and the audit trail: only the exact text the
// hub writes for a place reads back, and every place it writes reads back to
// itself. The input is read as a cursor text of either list and, from its
// first 24 bytes, as a place (microseconds and an id) to write.

#include <cstring>
#include <string>

#include "fleet/events/page.hpp"
#include "support/check.hpp"

namespace {

using namespace hub::fleet::events;
using pelko::fuzz::require;

void text_reads_only_as_written(page::CursorKind kind, std::string_view text) {
    const auto other =
        kind == page::CursorKind::Event ? page::CursorKind::Audit : page::CursorKind::Event;
    auto place = page::decode_cursor(kind, text);
    if (place) {
        require(page::encode_cursor(kind, place->at, place->id) == text,
                "a cursor that reads is the text the hub writes for its place", text);
        require(!page::decode_cursor(other, text), "a cursor reads for one list only", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = pelko::fuzz::text(data, size);
    text_reads_only_as_written(page::CursorKind::Event, text);
    text_reads_only_as_written(page::CursorKind::Audit, text);

    if (size >= 24) {
        std::int64_t micros = 0;
        std::memcpy(&micros, data, sizeof micros);
        pg::Uuid id;
        std::memcpy(id.bytes.data(), data + 8, 16);
        const StoredTime at{std::chrono::microseconds(micros)};
        for (auto kind : {page::CursorKind::Event, page::CursorKind::Audit}) {
            const auto written = page::encode_cursor(kind, at, id);
            const auto read = page::decode_cursor(kind, written);
            require(read && read->at == at && read->id == id,
                    "every place the hub writes reads back to itself", written);
        }
    }
    return 0;
}
