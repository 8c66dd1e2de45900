#include "fleet/credentials/secret_json.hpp"

#include <sodium.h>

namespace hub::fleet::credentials::secret {

void wipe_strings(boost::json::value& value) {
    if (auto* text = value.if_string()) {
        // The whole allocation, or the inline buffer of a short string.
        sodium_memzero(text->data(), text->capacity());
        text->clear();
    } else if (auto* array = value.if_array()) {
        for (auto& item : *array) {
            wipe_strings(item);
        }
    } else if (auto* object = value.if_object()) {
        for (auto& member : *object) {
            wipe_strings(member.value());
        }
    }
}

}  // namespace hub::fleet::credentials::secret
