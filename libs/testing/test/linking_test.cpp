// How the build's programs and shared libraries were linked: each binds its
// symbols at load and keeps its relocations read-only (full RELRO).

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The build folder this test program was built in: the nearest folder above
// it that holds CMakeCache.txt.
std::optional<fs::path> build_root() {
    std::error_code ec;
    auto dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) {
        return std::nullopt;
    }
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt")) {
            return dir;
        }
    }
    return std::nullopt;
}

// The whole file, for ELF files only: the build folder holds large files of
// other kinds too.
std::optional<std::vector<char>> read_elf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[SELFMAG] = {};
    if (!in.read(magic, SELFMAG) || std::memcmp(magic, ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    in.seekg(0);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// What an ELF file's program headers and dynamic section say of its binding.
struct Linked {
    bool dynamic = false;  // has a dynamic section (not a static program)
    bool bind_now = false;
    bool relro = false;
};

template <class T>
std::optional<T> at(const std::vector<char>& bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Only 64-bit programs and shared objects; none for object files, archives
// and anything else.
std::optional<Linked> linked(const std::vector<char>& bytes) {
    const auto header = at<Elf64_Ehdr>(bytes, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 ||
        (header->e_type != ET_EXEC && header->e_type != ET_DYN)) {
        return std::nullopt;
    }
    Linked seen;
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
        const auto ph = at<Elf64_Phdr>(bytes, header->e_phoff + i * header->e_phentsize);
        if (!ph) {
            return std::nullopt;
        }
        if (ph->p_type == PT_GNU_RELRO) {
            seen.relro = true;
        }
        if (ph->p_type != PT_DYNAMIC) {
            continue;
        }
        seen.dynamic = true;
        for (std::size_t off = ph->p_offset; off + sizeof(Elf64_Dyn) <= ph->p_offset + ph->p_filesz;
             off += sizeof(Elf64_Dyn)) {
            const auto d = at<Elf64_Dyn>(bytes, off);
            if (!d || d->d_tag == DT_NULL) {
                break;
            }
            if (d->d_tag == DT_BIND_NOW || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_BIND_NOW)) ||
                (d->d_tag == DT_FLAGS_1 && (d->d_un.d_val & DF_1_NOW))) {
                seen.bind_now = true;
            }
        }
    }
    return seen;
}

TEST(Linking, EveryProgramAndSharedLibraryBindsAtLoadWithReadOnlyRelocations) {
    const auto root = build_root();
    ASSERT_TRUE(root) << "no CMakeCache.txt above this test program";
    std::vector<std::string> lazy;
    std::vector<std::string> writable;
    std::size_t checked = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(*root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Compiler checks and fetched sources are not the project's programs.
        if (it->is_directory() && (name == "CMakeFiles" || name == "_deps" || name == "node_modules")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->is_symlink()) {
            continue;
        }
        const auto bytes = read_elf(it->path());
        if (!bytes) {
            continue;
        }
        const auto seen = linked(*bytes);
        if (!seen || !seen->dynamic) {
            continue;
        }
        ++checked;
        const auto shown = fs::relative(it->path(), *root).string();
        if (!seen->bind_now) {
            lazy.push_back(shown);
        }
        if (!seen->relro) {
            writable.push_back(shown);
        }
    }
    ASSERT_FALSE(ec) << ec.message();
    // This program is one of them, at the least.
    EXPECT_GE(checked, 1u);
    EXPECT_EQ(lazy, std::vector<std::string>{}) << "linked for lazy binding";
    EXPECT_EQ(writable, std::vector<std::string>{}) << "linked without RELRO";
}

}  // namespace
