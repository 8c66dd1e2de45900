#include "source_exchange/secret.hpp"

#include <string.h>

namespace source_exchange {

void wipe_text(std::string& text) noexcept {
    text.resize(text.capacity());
    // explicit_bzero's stores are not dropped as dead, and unlike a loop
    // through a volatile pointer it writes a body of kilobytes at memset's
    // speed.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

void SecretText::wipe() noexcept {
    wipe_text(text_);
}

}  // namespace source_exchange
