// How the build's programs and shared libraries were linked: each binds its
// symbols at load and keeps its relocations read-only (full RELRO).

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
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

// What an ELF file's program headers and dynamic section say of its binding.
struct Linked {
    bool dynamic = false;  // has a dynamic section (not a static program)
    bool bind_now = false;
    bool relro = false;
};

// A file read at the places asked for: the build folder's programs run to
// gigabytes in all, and only their headers are read.
class File {
  public:
    explicit File(const fs::path& path) : in_(path, std::ios::binary) {}

    template <class T>
    std::optional<T> at(std::uint64_t offset) {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        T value;
        if (!in_.read(reinterpret_cast<char*>(&value), sizeof(T))) {
            return std::nullopt;
        }
        return value;
    }

  private:
    std::ifstream in_;
};

// Only 64-bit programs and shared objects; none for object files, archives
// and anything else.
std::optional<Linked> linked(File& file) {
    const auto header = file.at<Elf64_Ehdr>(0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 ||
        (header->e_type != ET_EXEC && header->e_type != ET_DYN)) {
        return std::nullopt;
    }
    Linked seen;
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
        const auto ph = file.at<Elf64_Phdr>(header->e_phoff + i * header->e_phentsize);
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
            const auto d = file.at<Elf64_Dyn>(off);
            if (!d || d->d_tag == DT_NULL) {
                break;
            }
            if (d->d_tag == DT_BIND_NOW ||
                (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_BIND_NOW)) ||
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
        if (it->is_directory() &&
            (name == "CMakeFiles" || name == "_deps" || name == "node_modules")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->is_symlink()) {
            continue;
        }
        File file(it->path());
        const auto seen = linked(file);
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
