// The asset lookup over the generated perfect-hash table.

#include "assets.hpp"

#include <brotli/decode.h>

#include <cstring>
#include <vector>

#include "asset_hash.hpp"
#include "assets_table.hpp"

namespace pelko_desktop::assets {
namespace {

// Turns a request path into a decompressed asset ready to send. lookup normalises the path into
// candidate keys and hands them one by one to exact, which has find pick the table entry, decoded
// unpack it and, for HTML, policy_with write the security policy. Nothing is cached between calls:
// the table is constant and each answer owns its bytes.
const table::Entry* find(std::string_view key) {
    if (table::entry_count == 0) {
        return nullptr;
    }
    const auto seed = table::seeds[key_hash(key, 0) % table::bucket_count];
    // Hashing with the bucket's seed yields a slot for an unknown key too, so only the full
    // comparison below tells a hit from a miss.
    const auto& e = table::entries[key_hash(key, seed) % table::entry_count];
    return key == e.key ? &e : nullptr;
}

std::optional<std::string> decoded(const table::Entry& e) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::nullopt;
    }
    std::string out;
    const uint8_t* next_in = table::blob() + e.offset;
    std::size_t available_in = e.size;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole entry is offered as input at once, so a request for more input means it is cut
    // short; that ends the loop and counts as failure.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t chunk[65536];
        uint8_t* next_out = chunk;
        std::size_t available_out = sizeof chunk;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::nullopt;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the string; otherwise, or when one is not hex, the percent
        // sign is kept as it stands. %2F gives 2 * 16 + 15 = 47, a slash. Output is not decoded
        // again: %2541 becomes %41.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int a = hex_value(s[i + 1]), b = hex_value(s[i + 2]);
            if (a >= 0 && b >= 0) {
                out.push_back(static_cast<char>(a * 16 + b));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::string policy_with(std::string_view page_hashes) {
    std::string hashes = "'self'";
    for (std::string_view extra : {std::string_view(table::global_script_hashes), page_hashes}) {
        if (!extra.empty()) {
            hashes += ' ';
            hashes += extra;
        }
    }
    // The configured policy has no script-src: it is added with 'self' first.
    std::string policy(configured_policy);
    const auto at = policy.find("script-src ");
    if (at == std::string::npos) {
        policy += "; script-src " + hashes;
    } else {
        const auto end = policy.find(';', at);
        policy.insert(end == std::string::npos ? policy.size() : end, " " + hashes.substr(7));
    }
    return policy;
}

std::optional<Asset> exact(std::string_view key) {
    const auto* e = find(key);
    if (e == nullptr) {
        return std::nullopt;
    }
    auto bytes = decoded(*e);
    if (!bytes) {
        return std::nullopt;
    }
    Asset a{e->key, e->type, std::move(*bytes), std::nullopt};
    if (a.type == "text/html") {
        a.policy = policy_with(e->page_hashes);
    }
    return a;
}

std::optional<Asset> lookup(std::string_view path) {
    // One trailing slash is dropped before decoding, so "/" becomes empty and gets the start page,
    // while an encoded %2F at the end stays part of the key.
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::string decoded_path = percent_decoded(path);
    std::string_view p = decoded_path;
    if (p.starts_with('/')) {
        p.remove_prefix(1);
    }
    if (p.empty()) {
        return exact("/index.html");
    }
    const std::string base = "/" + std::string(p);
    // For /docs/ the keys are /docs, /docs.html, /docs/index.html and then the start page. An
    // entry that fails to decode is passed over like a missing one.
    for (const std::string& key :
         {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
        if (auto a = exact(key)) {
            return a;
        }
    }
    return std::nullopt;
}

}  // namespace pelko_desktop::assets
