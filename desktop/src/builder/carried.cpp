// Carried programs' paths, scratch folders and the tool check.

#include "builder/carried.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "builder/plan.hpp"
#include "updater_signature/key_file.hpp"

#ifndef PELKO_UPDATER_PUBLIC_KEY
// Answers the builder's questions about its surroundings: where compiled programs lie and where
// their copies go, which scratch folder belongs to a clone, whether a folder can be made anew or a
// path is absent, and which tools are lacking. The groups do not call each other and keep no
// state. this_machine gathers what missing then inspects, and compiled_settings hands out the same
// compile-time public key that missing checks.
#define PELKO_UPDATER_PUBLIC_KEY ""
#endif
#ifndef PELKO_RELEASE_HOST
#define PELKO_RELEASE_HOST ""
#endif

namespace pelko_desktop::builder {

namespace compiled_programs {

// Only macOS builds have a folder per target, as in target/x86_64-apple-darwin/release; elsewhere
// the target argument has no effect on the path.
fs::path built(const fs::path& clone, bool mac, std::string_view target, std::string_view program) {
    return mac ? clone / "target" / target / "release" / program
               : clone / "target" / "release" / program;
}

// Lists pairs of source and destination without copying anything. Three carried programs would
// give six pairs on macOS, both targets of a program side by side, and three elsewhere.
std::vector<std::pair<fs::path, fs::path>> copies(const fs::path& clone, bool mac) {
    std::vector<std::string_view> targets;
    if (mac) {
        targets = {"aarch64-apple-darwin", "x86_64-apple-darwin"};
    } else {
        targets = {plan::linux_target};
    }
    std::vector<std::pair<fs::path, fs::path>> out;
    for (const auto& row : plan::carried_programs) {
        for (auto target : targets) {
            out.emplace_back(built(clone, mac, target, row.program),
                             plan::staged_as(clone, row.program, target));
        }
    }
    return out;
}

}  // namespace compiled_programs

namespace tree {

std::expected<fs::path, BuilderError> work_folder(const fs::path& clone) {
    // The root and a bare relative name are refused, as neither has a parent to put the scratch
    // folder in. /w/clone gives /w/database-tree, beside the clone. Nothing is created or looked
    // up here.
    if (!clone.has_relative_path() || !clone.has_parent_path()) {
        return std::unexpected(BuilderError::Bundle);
    }
    return clone.parent_path() / "database-tree";
}

}  // namespace tree

namespace on_disk {
namespace {

// Despite the name, others may read: only write permission for group and others is ruled out. 0755
// passes, while 0775 fails because 0775 & 022 is 020.
bool owner_only_dir(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

// Replaces whatever stands at the folder's path with a new, empty directory of mode 0700. The
// parent must already exist and is judged first, because the removal and creation below depend on
// who can change its entries.
std::expected<void, BuilderError> renew(const fs::path& folder) {
    const auto bundle = std::unexpected(BuilderError::Bundle);
    if (!folder.has_relative_path() || !folder.has_parent_path()) {
        return bundle;
    }
    const auto parent = folder.parent_path();
    std::error_code ec;
    const auto canonical = fs::canonical(parent, ec);
    // The parent must be absolute and free of linked components, so that the path removed below is
    // the one that was written.
    if (ec || canonical != parent.lexically_normal() || parent.is_relative()) {
        return bundle;
    }
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0 || !owner_only_dir(st)) {
        return bundle;
    }
    const auto status = fs::symlink_status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return bundle;
    }
    if (!ec) {
        // A link is not a directory by its own status, so only the link goes and its target keeps
        // its contents.
        if (fs::is_directory(status)) {
            fs::remove_all(folder, ec);
        } else {
            fs::remove(folder, ec);
        }
        if (ec) {
            return bundle;
        }
    }
    // mkdir fails if the name exists again, so a folder made by someone else since the removal is
    // not taken over.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return bundle;
    }
    // The mode is read back because the creation mask can take bits away and a setgid parent can
    // add one on Linux: 02700 is refused.
    if (::lstat(folder.c_str(), &st) != 0 || !owner_only_dir(st) || (st.st_mode & 07777) != 0700) {
        return bundle;
    }
    return {};
}

std::expected<void, BuilderError> absent(const fs::path& path) {
    struct stat st {};
    // Only a definite "no such entry" counts as absent. A dangling link is present to lstat, and
    // other errors, such as a denied lookup, give Dirty as well.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return {};
    }
    return std::unexpected(BuilderError::Dirty);
}

}  // namespace on_disk

namespace tools {

std::string_view id(Tool tool) {
    // Indexed by the enum's value, so the order must match Tool's, and a new tool needs its name
    // at the same position.
    static constexpr std::string_view ids[] = {"git",
                                               "npm",
                                               "cxx-toolchain",
                                               "ctest",
                                               "link-toolchain",
                                               "postgres",
                                               "webkitgtk",
                                               "tree-tools",
                                               "updater-public-key",
                                               "signing-identity",
                                               "aarch64-apple-darwin",
                                               "x86_64-apple-darwin"};
    return ids[static_cast<int>(tool)];
}

Machine this_machine(const Environment& environment) {
    return {environment.folders,
            [](const fs::path& p) {
                std::error_code ec;
                // Links are followed, so a linked program counts as a file. The error code turns
                // an unreadable path into "no" instead of an exception.
                return fs::is_regular_file(p, ec);
            },
            PELKO_UPDATER_PUBLIC_KEY};
}

plan::BuildSettings compiled_settings() {
    return {PELKO_UPDATER_PUBLIC_KEY, PELKO_RELEASE_HOST};
}

// Every check runs, so one call reports all that is lacking, in the order of the checks; an empty
// list means nothing is. Without g++ on the path, both Compiler and LinkToolchain are listed.
std::vector<Tool> missing(const Machine& machine) {
    auto on_path = [&](std::string_view name) {
        for (const auto& folder : machine.folders) {
            if (machine.is_file(folder / name)) {
                return true;
            }
        }
        return false;
    };
    auto all_on_path = [&](std::initializer_list<std::string_view> names) {
        for (auto n : names) {
            if (!on_path(n)) {
                return false;
            }
        }
        return true;
    };
    std::vector<Tool> out;
    if (!on_path("git")) {
        out.push_back(Tool::Git);
    }
    if (!on_path(plan::package_runner)) {
        out.push_back(Tool::PackageRunner);
    }
    if (!all_on_path({"make", "cmake", "ninja", "g++"})) {
        out.push_back(Tool::Compiler);
    }
    if (!on_path("ctest")) {
        out.push_back(Tool::TestRunner);
    }
    // The link agent is C++ too: the same compiler builds it.
    if (!on_path("g++")) {
        out.push_back(Tool::LinkToolchain);
    }
    // Looked up at a fixed place and not on the path, so a server of another major version does
    // not satisfy it.
    if (!machine.is_file("/usr/lib/postgresql/15/bin/postgres")) {
        out.push_back(Tool::Postgres);
    }
    if (!machine.is_file("/usr/lib/x86_64-linux-gnu/pkgconfig/webkit2gtk-4.1.pc")) {
        out.push_back(Tool::ShellPackages);
    }
    if (!all_on_path({"mksquashfs", "dpkg-query"}) ||
        !machine.is_file("/usr/lib/x86_64-linux-gnu/libsquashfuse.a")) {
        out.push_back(Tool::TreeTools);
    }
    // A setting that yields no key is reported like an absent program.
    if (!updater_signature::key_file::PublicKey::from_setting(machine.updater_public_key)) {
        out.push_back(Tool::UpdaterPublicKey);
    }
    // Linux builds are not signed here, and need no macOS library.
    return out;
}

}  // namespace tools

}  // namespace pelko_desktop::builder
