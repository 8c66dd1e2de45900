// Digests and the copy of the programs into the hub folder.

#include "programs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pelko::local_hub {

namespace {

// Hashes program files with SHA-256 and copies them into the hub folder. digest_of does both in
// one pass: carried_programs passes -1 to hash only, while install_programs passes an open target,
// so the digest describes the very bytes that were copied. The new set is built whole in
// programs_next() before programs() is touched, so a failure before the swap leaves the installed
// programs as they were. The digests are returned to the caller and not recorded here.
Failure system(std::string what) {
    return Failure{what + ": " + std::strerror(errno)};
}

// High half of each byte first: 0xAF gives "af", and a 32-byte digest gives 64 characters.
std::string hex(const unsigned char* bytes, unsigned size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reads a regular file, writing it to `to` when that is open, and gives
// its SHA-256.
Result<std::string> digest_of(const std::filesystem::path& file, int to) {
    const int from = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return std::unexpected(system("read " + file.string()));
    }
    // Asks the open descriptor and not the path, so the file checked is the file read. A folder
    // can be opened for reading too, and is refused here.
    struct stat st {};
    if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(from);
        return fail(file.string() + " is not a program file");
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(from);
            return std::unexpected(system("read " + file.string()));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        // A write may take fewer bytes than given, so the loop goes on from done. An interrupted
        // write returns -1, counts as 0 bytes and is tried again.
        for (ssize_t done = 0; to >= 0 && done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) {
                ::close(from);
                return std::unexpected(system("copy " + file.string()));
            }
            done += std::max<ssize_t>(w, 0);
        }
    }
    ::close(from);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &size);
    return hex(md, size);
}

}  // namespace

const std::vector<std::string>& program_names() {
    static const std::vector<std::string> names{"pelko-local-hub", "pelko-hub", "pelko-gateway",
                                                "pelko-link"};
    return names;
}

const std::vector<std::string>& optional_program_names() {
    static const std::vector<std::string> names{std::string(relay_program)};
    return names;
}

Result<std::filesystem::path> carried_folder() {
    std::error_code ec;
    // The kernel's link names the running binary itself, however it was started, so neither
    // argv[0] nor PATH matters.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) {
        return fail("the launcher's own folder cannot be found");
    }
    return self.parent_path();
}

Result<Installed> carried_programs(const std::filesystem::path& folder) {
    Installed carried{PELKO_VERSION, {}};
    for (const auto& name : program_names()) {
        auto digest = digest_of(folder / name, -1);
        if (!digest) {
            return fail("this launcher's folder " + folder.string() + " carries no " + name);
        }
        carried.digests.emplace(name, std::move(*digest));
    }
    for (const auto& name : optional_program_names()) {
        // An absent optional program is passed over, but one that is there and cannot be read
        // fails the whole call.
        if (std::error_code ec; std::filesystem::exists(folder / name, ec)) {
            auto digest = digest_of(folder / name, -1);
            if (!digest) {
                return std::unexpected(digest.error());
            }
            carried.digests.emplace(name, std::move(*digest));
        }
    }
    return carried;
}

Result<Installed> install_programs(const HubFolder& hub, const std::filesystem::path& carried) {
    std::error_code ec;
    // Clears what an install that broke off may have left, since O_EXCL below refuses to open a
    // file that already exists.
    std::filesystem::remove_all(hub.programs_next(), ec);
    if (auto made = make_private_folder(hub.programs_next()); !made) {
        return std::unexpected(made.error());
    }
    Installed installed{PELKO_VERSION, {}};
    std::vector<std::string> names = program_names();
    for (const auto& name : optional_program_names()) {
        if (std::filesystem::exists(carried / name, ec)) {
            names.push_back(name);
        }
    }
    for (const auto& name : names) {
        const auto target = hub.programs_next() / name;
        const int to =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
        if (to < 0) {
            return std::unexpected(system("write " + target.string()));
        }
        auto digest = digest_of(carried / name, to);
        // Flushed before the swap, so that a crash after it does not leave programs() naming files
        // whose bytes never reached the disk. The result is kept until the descriptor is closed.
        const bool flushed = ::fsync(to) == 0;
        ::close(to);
        if (!digest) {
            return fail("this launcher's folder " + carried.string() + " carries no " + name);
        }
        if (!flushed) {
            return std::unexpected(system("write " + target.string()));
        }
        installed.digests.emplace(name, std::move(*digest));
    }
    if (present(hub.programs())) {
        // A plain rename cannot replace a folder that has files in it. The exchange swaps both
        // names in one step, so programs() exists at every moment, and programs_next() then names
        // the old set, which is removed.
        if (::renameat2(AT_FDCWD, hub.programs_next().c_str(), AT_FDCWD, hub.programs().c_str(),
                        RENAME_EXCHANGE) != 0) {
            return std::unexpected(system("swap in " + hub.programs().string()));
        }
        std::filesystem::remove_all(hub.programs_next(), ec);
    } else if (::rename(hub.programs_next().c_str(), hub.programs().c_str()) != 0) {
        return std::unexpected(system("move in " + hub.programs().string()));
    }
    return installed;
}

}  // namespace pelko::local_hub
