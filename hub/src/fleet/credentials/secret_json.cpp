#include "fleet/credentials/secret_json.hpp"

#include <sodium.h>

#include <boost/json/memory_resource.hpp>
#include <new>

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

namespace {

class Wiped final : public boost::json::memory_resource {
    void* do_allocate(std::size_t n, std::size_t align) override {
        return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        sodium_memzero(p, n);
        ::operator delete(p, n, std::align_val_t(align));
    }
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

}  // namespace

boost::json::storage_ptr wiped_storage() {
    // Lives for the whole process: a value on it may be freed at any time.
    static Wiped resource;
    return boost::json::storage_ptr(&resource);
}

}  // namespace hub::fleet::credentials::secret
