// The steps on the clone: trust, clone, checkout, proofs, gates, bundle.

#include "builder/workshop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "builder/artifact.hpp"
#include "builder/carried.hpp"
#include "own_files.hpp"

namespace pelko_desktop::builder {
namespace {

// Runs git and build programs as steps on one clone folder, and builds only after that folder is
// shown to hold the wanted commit. Steps pass through read_answer, which finds the program, adds
// variables and hands the command to the claim; run keeps just the outcome, read also needs the
// answer lines. checkout brings the clone to a commit and makes it anew where needed, while gates
// and bundle start with at, which never clones and answers Dirty on a mismatch. The first error
// ends a sequence. The coroutines use the Workshop's members after resuming, so it must outlive
// them.
constexpr std::string_view allowed_config[] = {
    "core.filemode",
    "core.symlinks",
    "core.repositoryformatversion",
    "core.bare",
    "core.ignorecase",
    "core.logallrefupdates",
    "core.precomposeunicode",
    "remote.origin.url",
    "remote.origin.fetch",
    "branch.main.remote",
    "branch.main.merge",
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

// A full git object name has 40 hexadecimal digits with SHA-1 and 64 with SHA-256, printed in
// lower case. An abbreviated name fails here.
bool object_id(std::string_view s) {
    if (s.size() != 40 && s.size() != 64) {
        return false;
    }
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> names_of(std::initializer_list<std::string_view> list) {
    std::vector<std::string> out;
    for (auto s : list) {
        out.emplace_back(s);
    }
    return out;
}

}  // namespace

// These can make git see other history, objects or files than the commit holds: grafts, shallow
// and commit-graph data affect the parents it sees, alternates and commondir lead to storage
// elsewhere, and exclude, attributes and sparse-checkout change what status compares or lists.
const std::vector<std::string_view> untrusted_paths = {
    "info/grafts",
    "info/exclude",
    "info/attributes",
    "info/sparse-checkout",
    "shallow",
    "commondir",
    "objects/info/alternates",
    "objects/info/http-alternates",
    "objects/info/commit-graph",
    "objects/info/commit-graphs",
};

bool config_is_clones(const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [](const std::string& n) {
        const auto l = lower(n);
        return std::find(std::begin(allowed_config), std::end(allowed_config), l) !=
               std::end(allowed_config);
    });
}

bool linux_program(std::string_view h) {
    // The last field read is the two bytes at 18 and 19, so 20 bytes are the least that can be
    // judged.
    if (h.size() < 20) {
        return false;
    }
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
    auto u16 = [&](std::size_t i) { return u8(i) | (u8(i + 1) << 8); };
    // After the ELF magic come class 2 (64-bit) and data 1 (little-endian). Type 2 is a fixed
    // executable and 3 a position-independent one, a type shared libraries have as well. Machine
    // 62 is x86-64, stored as the bytes 3E 00.
    return u8(0) == 0x7F && u8(1) == 'E' && u8(2) == 'L' && u8(3) == 'F' && u8(4) == 2 &&
           u8(5) == 1 && (u16(16) == 2 || u16(16) == 3) && u16(18) == 62;
}

std::expected<fs::path, BuilderError> Workshop::program(plan::Program kind) const {
    std::error_code ec;
    if (kind == plan::Program::Shell) {
        if (fs::is_regular_file("/bin/sh", ec)) {
            return fs::path("/bin/sh");
        }
        return std::unexpected(BuilderError::ToolMissing);
    }
    const auto name = plan::program_name(kind);
    // The first folder holding a regular file of that name wins, so the order of
    // environment.folders decides. A folder that cannot be read counts as having no match.
    for (const auto& f : environment.folders) {
        const auto candidate = f / name;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::unexpected(BuilderError::ToolMissing);
}

Variables Workshop::variables(const plan::Command& command) const {
    auto out = environment.for_step(command.env);
    out.emplace_back(std::string(plan::output_variable), (folder / "target").string());
    return out;
}

Awaited<void> Workshop::run(plan::Command command) {
    auto lines = co_await read_answer(std::move(command));
    if (!lines) {
        co_return std::unexpected(lines.error());
    }
    co_return std::expected<void, BuilderError>{};
}

Awaited<std::vector<std::string>> Workshop::read(plan::Command command) {
    auto lines = co_await read_answer(std::move(command));
    if (!lines) {
        co_return std::unexpected(lines.error());
    }
    // An answer without kept lines is a failure here, which differs from an empty list: at and
    // checkout take an empty list from git status to mean no changes.
    if (!*lines) {
        co_return std::unexpected(BuilderError::StepFailed);
    }
    co_return std::move(**lines);
}

Awaited<Answer> Workshop::read_answer(plan::Command command) {
    auto path = program(command.program);
    if (!path) {
        co_return std::unexpected(path.error());
    }
    // The variables are built before the command is moved into finish, as they depend on
    // command.env.
    auto vars = variables(command);
    auto finished = claim.finish(std::move(command), std::move(*path), std::move(vars));
    co_return co_await std::move(finished);
}

Awaited<void> Workshop::run_all(std::vector<plan::Command> commands) {
    // Runs the commands strictly one after another; those behind a failed one are never started,
    // and an empty list succeeds.
    for (auto& c : commands) {
        auto r = co_await run(std::move(c));
        if (!r) {
            co_return r;
        }
    }
    co_return std::expected<void, BuilderError>{};
}

boost::asio::awaitable<bool> Workshop::trusted_clone() {
    std::error_code ec;
    const auto git_folder = folder / ".git";
    if (!fs::is_directory(git_folder, ec)) {
        co_return false;
    }
    for (auto p : untrusted_paths) {
        // An error other than absence, such as a denied permission, also counts as untrusted.
        if (fs::exists(git_folder / p, ec) || ec) {
            co_return false;
        }
    }
    auto listing = plan::git(folder, names_of({"config", "--local", "--name-only", "--list"}));
    auto names = co_await read(std::move(listing));
    co_return names&& config_is_clones(*names);
}

Awaited<void> Workshop::clone_anew() {
    const auto failed = std::unexpected(BuilderError::Failed);
    std::error_code ec;
    // Looks at the entry itself, not at a link's target. Absence may come back as a not_found type
    // or as an error code, so both are let through below; other errors end the call.
    const auto status = fs::symlink_status(folder, ec);
    if (!ec && status.type() != fs::file_type::not_found) {
        // A link is removed itself, never what it points at.
        if (fs::is_directory(status)) {
            fs::remove_all(folder, ec);
        } else {
            fs::remove(folder, ec);
        }
        if (ec) {
            co_return failed;
        }
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        co_return failed;
    }
    if (!folder.has_relative_path() || !folder.has_parent_path()) {
        co_return failed;
    }
    // Owner-only, so that the tree's work folder beside the clone can be
    // renewed under it, and the user's own below a data folder of theirs
    // alone, never through a link.
    const auto parent = folder.parent_path();
    if (!own_files::folder(parent.parent_path(), parent.filename())) {
        co_return failed;
    }
    auto cloning = plan::clone(remote, folder);
    co_return co_await run(std::move(cloning));
}

std::expected<void, BuilderError> Workshop::forget_index() const {
    // Index flags such as assume-unchanged can keep a changed file out of git status, and
    // info/exclude can hide untracked ones, so both go before status is asked. Removing
    // info/exclude also matters later: trusted_clone refuses a clone that has it, so without this
    // step at could fail after a good checkout.
    for (auto p : {"index", "info/exclude"}) {
        const auto path = folder / ".git" / p;
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) {
                continue;
            }
            return std::unexpected(BuilderError::Failed);
        }
        if (status.type() == fs::file_type::not_found) {
            continue;
        }
        if (fs::is_directory(status)) {
            fs::remove_all(path, ec);
        } else {
            fs::remove(path, ec);
        }
        if (ec) {
            return std::unexpected(BuilderError::Failed);
        }
    }
    return {};
}

// Compares two object names for each path: the one git computes from the file on disk and the one
// the commit records. The index plays no part in this.
Awaited<void> Workshop::committed(std::vector<std::string> paths, std::string commit) {
    const auto dirty = std::unexpected(BuilderError::Dirty);
    for (const auto& p : paths) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of the file is refused even if
        // its target has the right bytes.
        if (::lstat((folder / p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            co_return dirty;
        }
        // With --no-filters the bytes are hashed as they lie on disk; end-of-line or clean
        // conversion could otherwise give an altered file the recorded name.
        auto hashing = plan::git(folder, names_of({"hash-object", "--no-filters", "--", p}));
        auto here = co_await read(std::move(hashing));
        if (!here) {
            co_return std::unexpected(here.error());
        }
        const std::string object = commit + ":" + p;
        auto parsing = plan::git(folder, names_of({"rev-parse", "--verify", object}));
        auto there = co_await read(std::move(parsing));
        if (!there) {
            co_return std::unexpected(there.error());
        }
        if (here->size() != 1 || there->size() != 1 || !object_id(here->front()) ||
            here->front() != there->front()) {
            co_return dirty;
        }
    }
    co_return std::expected<void, BuilderError>{};
}

Awaited<void> Workshop::at(std::string commit) {
    const auto dirty = std::unexpected(BuilderError::Dirty);
    if (!co_await trusted_clone()) {
        co_return dirty;
    }
    auto head_command = plan::git(folder, names_of({"rev-parse", "HEAD"}));
    auto head = co_await read(std::move(head_command));
    // rev-parse prints the full object name, so commit must be the full one too; a short form such
    // as abc1234 answers Dirty.
    if (!head || head->size() != 1 || head->front() != commit) {
        co_return dirty;
    }
    if (auto f = forget_index(); !f) {
        co_return f;
    }
    // Fills a new index from the commit's tree without touching the working files, so status then
    // compares those files with the commit and not with what an old index remembered.
    auto read_tree = plan::git(folder, names_of({"read-tree", commit}));
    if (auto r = co_await run(std::move(read_tree)); !r) {
        co_return r;
    }
    auto status_command =
        plan::git(folder, names_of({"status", "--porcelain", "--untracked-files=all"}));
    auto status = co_await read(std::move(status_command));
    if (!status) {
        co_return std::unexpected(status.error());
    }
    if (!status->empty()) {
        co_return dirty;
    }
    co_return std::expected<void, BuilderError>{};
}

Awaited<void> Workshop::checkout(std::string commit) {
    bool fresh = false;
    if (!co_await trusted_clone()) {
        if (auto r = co_await clone_anew(); !r) {
            co_return r;
        }
        fresh = true;
    }
    // A kept clone that fails fsck goes round twice: attempt 0 fetches, fails and clones anew,
    // then attempt 1 fetches and checks again, and a failure there is final. A clone already made
    // above gets one round only.
    for (int attempt = 0;; ++attempt) {
        auto fetching = plan::fetch(remote, folder);
        if (auto r = co_await run(std::move(fetching)); !r) {
            co_return r;
        }
        auto fsck_command = plan::git(folder, names_of({"fsck", "--no-dangling", "--no-progress"}));
        auto fsck = co_await run(std::move(fsck_command));
        if (fsck) {
            break;
        }
        // Only StepFailed is taken as damage; an error such as ToolMissing would come back with a
        // new clone too.
        if (fsck.error() != BuilderError::StepFailed || fresh || attempt > 0) {
            co_return fsck;
        }
        // A kept clone that fails its integrity check is made anew once.
        if (auto r = co_await clone_anew(); !r) {
            co_return r;
        }
        fresh = true;
    }
    auto ancestry = plan::ancestry(folder, commit);
    if (auto r = co_await run(std::move(ancestry)); !r) {
        // The ancestry step says no by failing, so StepFailed becomes NotOnMain while other errors
        // keep their meaning.
        co_return std::unexpected(r.error() == BuilderError::StepFailed ? BuilderError::NotOnMain
                                                                        : r.error());
    }
    if (auto f = forget_index(); !f) {
        co_return f;
    }
    auto checking_out = plan::checkout(folder, commit);
    if (auto r = co_await run_all(std::move(checking_out)); !r) {
        co_return r;
    }
    auto status_command =
        plan::git(folder, names_of({"status", "--porcelain", "--untracked-files=all"}));
    auto status = co_await read(std::move(status_command));
    if (!status) {
        co_return std::unexpected(status.error());
    }
    if (!status->empty()) {
        co_return std::unexpected(BuilderError::Dirty);
    }
    co_return std::expected<void, BuilderError>{};
}

Awaited<void> Workshop::gates(std::string commit) {
    // Proves the clone again, because files may have changed since checkout returned.
    if (auto r = co_await at(commit); !r) {
        co_return r;
    }
    auto gating = plan::gates(folder, commit);
    co_return co_await run(std::move(gating));
}

Awaited<void> Workshop::stage(std::vector<std::pair<fs::path, fs::path>> copies,
                              std::vector<std::string> names, bool mac) {
    for (const auto& [built, staged] : copies) {
        if (auto r = artifact::stage(folder, built, staged); !r) {
            co_return r;
        }
    }
    // One program per target on Linux: nothing to join.
    (void)names;
    (void)mac;
    co_return std::expected<void, BuilderError>{};
}

Awaited<void> Workshop::check_staged(std::vector<std::string> names, bool mac) {
    if (mac) {
        co_return std::unexpected(BuilderError::Platform);
    }
    for (const auto& name : names) {
        const auto staged = plan::staged_as(folder, name, plan::linux_target);
        auto h = artifact::header(folder, staged, 20);
        if (!h) {
            co_return std::unexpected(h.error());
        }
        if (!linux_program(*h)) {
            co_return std::unexpected(BuilderError::Bundle);
        }
    }
    co_return std::expected<void, BuilderError>{};
}

Awaited<fs::path> Workshop::bundle(std::string commit, std::string version, bool mac) {
    // This builder makes the Linux release only; the macOS signer, checks
    // and notarisation have no place here.
    if (mac) {
        co_return std::unexpected(BuilderError::Platform);
    }
    if (auto r = co_await at(commit); !r) {
        co_return std::unexpected(r.error());
    }

    // The database tree.
    const std::string tree_script = std::string(plan::shell_project) + "/database-tree/build.sh";
    const std::string tree_pin = std::string(plan::shell_project) + "/database-tree/postgresql.pin";
    std::vector<std::string> tree_files = {tree_script, tree_pin};
    // These two files are compared by their raw bytes, in addition to the at check above, before
    // the tree is built.
    if (auto r = co_await committed(std::move(tree_files), commit); !r) {
        co_return std::unexpected(r.error());
    }
    auto work = tree::work_folder(folder);
    if (!work) {
        co_return std::unexpected(work.error());
    }
    if (auto r = on_disk::renew(*work); !r) {
        co_return std::unexpected(r.error());
    }
    auto tree_build = plan::tree::build(folder, false, *work, std::nullopt);
    if (!tree_build) {
        co_return std::unexpected(tree_build.error());
    }
    if (auto r = co_await run(std::move(*tree_build)); !r) {
        co_return std::unexpected(r.error());
    }

    // The programs the application carries, the link agent among them.
    std::vector<std::string> names;
    for (const auto& row : plan::carried_programs) {
        names.emplace_back(row.program);
    }
    auto compile = plan::compiled_programs::build(folder, false, version);
    if (auto r = co_await run(std::move(compile)); !r) {
        co_return std::unexpected(r.error());
    }
    auto copies = compiled_programs::copies(folder, false);
    if (auto r = co_await stage(std::move(copies), names, false); !r) {
        co_return std::unexpected(r.error());
    }
    if (auto r = co_await check_staged(names, false); !r) {
        co_return std::unexpected(r.error());
    }

    // The application bundle.
    std::vector<std::string> shell_files = {std::string(plan::shell_configuration)};
    // Compared only now, after the tree and program builds have run, so a change they made to the
    // configuration stops the sequence before bundling.
    if (auto r = co_await committed(std::move(shell_files), commit); !r) {
        co_return std::unexpected(r.error());
    }
    if (auto r = artifact::clear_bundle(folder, false); !r) {
        co_return std::unexpected(r.error());
    }
    auto bundling = plan::bundle(folder, false, version, std::nullopt, build_settings);
    if (auto r = co_await run_all(std::move(bundling)); !r) {
        co_return std::unexpected(r.error());
    }
    if (auto r = artifact::stabilize_names(folder, false, version); !r) {
        co_return std::unexpected(r.error());
    }
    // The updater's path is worked out from the folder and version, not searched for, so
    // stabilize_names has to come first.
    co_return artifact::own_file(folder, artifact::updater_file(folder, false, version));
}

}  // namespace pelko_desktop::builder
