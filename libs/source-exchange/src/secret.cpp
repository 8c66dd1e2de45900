#include "source_exchange/secret.hpp"

namespace source_exchange {

void wipe_text(std::string& text) noexcept {
    text.resize(text.capacity());
    // Through a volatile pointer, so that the stores are not dropped as dead.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        p[i] = 0;
    }
    text.clear();
}

void SecretText::wipe() noexcept {
    wipe_text(text_);
}

}  // namespace source_exchange
