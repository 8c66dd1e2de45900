// Lays out the built front end for the desktop: every file compressed with
// Brotli into one blob, and a C++ table of the files with their content
// types, a perfect hash over their paths and the hashes of every script the
// security policy admits.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "asset_hash.hpp"

namespace fs = std::filesystem;
using pelko_desktop::assets::key_hash;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_source(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return fmt::format("'sha256-{}'",
                       std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)));
}

std::string compressed(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli failed");
    }
    out.resize(size);
    return out;
}

// The inline scripts of a page: <script ...> elements without a src.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = html.find("<script", at)) != std::string::npos) {
        const auto close = html.find('>', at);
        if (close == std::string::npos) {
            break;
        }
        const std::string open = html.substr(at, close - at);
        const auto end = html.find("</script>", close);
        if (end == std::string::npos) {
            break;
        }
        if (open.find(" src=") == std::string::npos) {
            out.push_back(html.substr(close + 1, end - close - 1));
        }
        at = end + 9;
    }
    return out;
}

std::string content_type(const fs::path& p) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
        {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".map", "application/json"}};
    auto it = types.find(p.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string c_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

struct File {
    std::string key;
    std::string type;
    std::size_t offset, size;
    std::string page_hashes;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets WEB_BUILD OUT.cpp OUT.bin\n";
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<File> files;
    std::string blob;
    std::vector<std::string> global_hashes;
    if (!fs::is_regular_file(root / "index.html")) {
        std::cerr << "embed_assets: " << root.string()
                  << " holds no index.html (build the front end first)\n";
        return 1;
    }
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            paths.push_back(e.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        const std::string bytes = read_file(p);
        File f;
        f.key = "/" + fs::relative(p, root).generic_string();
        f.type = content_type(p);
        const std::string packed = compressed(bytes);
        f.offset = blob.size();
        f.size = packed.size();
        blob += packed;
        if (f.type == "text/javascript") {
            global_hashes.push_back(sha256_source(bytes));
        }
        if (f.type == "text/html") {
            for (const auto& script : inline_scripts(bytes)) {
                if (!f.page_hashes.empty()) {
                    f.page_hashes += ' ';
                }
                f.page_hashes += sha256_source(script);
            }
        }
        files.push_back(std::move(f));
    }

    // Hash and displace: buckets by one hash, each bucket placed with the
    // first seed that puts all its keys into free slots.
    const std::size_t n = files.size();
    const std::size_t buckets = std::max<std::size_t>(1, n / 2);
    std::vector<std::vector<std::size_t>> bucket(buckets);
    for (std::size_t i = 0; i < n; ++i) {
        bucket[key_hash(files[i].key, 0) % buckets].push_back(i);
    }
    std::vector<std::size_t> order(buckets);
    for (std::size_t b = 0; b < buckets; ++b) {
        order[b] = b;
    }
    std::sort(order.begin(), order.end(),
              [&](auto a, auto b) { return bucket[a].size() > bucket[b].size(); });
    std::vector<long> slot(n, -1);
    std::vector<std::uint32_t> seed(buckets, 0);
    for (auto b : order) {
        if (bucket[b].empty()) {
            continue;
        }
        for (std::uint32_t s = 1;; ++s) {
            std::vector<std::size_t> taken;
            bool fits = true;
            for (auto i : bucket[b]) {
                const auto at = key_hash(files[i].key, s) % n;
                if (slot[at] != -1 || std::find(taken.begin(), taken.end(), at) != taken.end()) {
                    fits = false;
                    break;
                }
                taken.push_back(at);
            }
            if (fits) {
                for (std::size_t k = 0; k < taken.size(); ++k) {
                    slot[taken[k]] = static_cast<long>(bucket[b][k]);
                }
                seed[b] = s;
                break;
            }
        }
    }

    std::string hashes_joined;
    for (const auto& h : global_hashes) {
        hashes_joined += (hashes_joined.empty() ? "" : " ") + h;
    }
    std::uint64_t blob_sum = 1469598103934665603ull;
    for (unsigned char c : blob) {
        blob_sum = (blob_sum ^ c) * 1099511628211ull;
    }

    std::ofstream bin(argv[3], std::ios::binary);
    bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    std::ofstream out(argv[2]);
    out << "// Generated by embed_assets from the built front end; do not edit.\n"
        << "#include \"assets_table.hpp\"\n\n"
        << fmt::format("// blob {:016x}, {} bytes\n", blob_sum, blob.size())
        << "asm(\".section .rodata\\n.balign 16\\n.global pelko_desktop_assets_blob\\n"
           "pelko_desktop_assets_blob:\\n.incbin \\\""
        << fs::absolute(argv[3]).string() << "\\\"\\n.byte 0\\n.previous\\n\");\n"
        << "extern \"C\" const unsigned char pelko_desktop_assets_blob[];\n\n"
        << "namespace pelko_desktop::assets::table {\n\n"
        << "const Entry entries[] = {\n";
    for (std::size_t at = 0; at < n; ++at) {
        const auto& f = files[static_cast<std::size_t>(slot[at])];
        out << fmt::format("    {{{}, {}, {}, {}, {}}},\n", c_string(f.key), c_string(f.type),
                           f.offset, f.size, c_string(f.page_hashes));
    }
    out << "};\nconst std::uint32_t seeds[] = {";
    for (std::size_t b = 0; b < buckets; ++b) {
        out << seed[b] << (b + 1 < buckets ? ", " : "");
    }
    out << "};\n"
        << fmt::format(
               "const std::size_t entry_count = {};\nconst std::size_t bucket_count = {};\n", n,
               buckets)
        << "const char* const global_script_hashes = " << c_string(hashes_joined) << ";\n"
        << "const unsigned char* blob() { return pelko_desktop_assets_blob; }\n\n"
        << "}  // namespace pelko_desktop::assets::table\n";
    return out ? 0 : 1;
}
