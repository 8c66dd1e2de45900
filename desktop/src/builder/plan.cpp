// The command lines of a release build.

#include "builder/plan.hpp"

#include "json/value.hpp"
#include "json/write.hpp"
#include "updater_signature/bytes.hpp"

namespace pelko_desktop::builder::plan {
namespace {

// Builds the arguments, folders and variables of a release build's outside programs and runs none
// of them. Git commands go through git or git_over, which use prefixed to put the hardening
// arguments in front; bundler runs go through bundler, which ends them with the JSON of
// bundle_configuration. Some commands rely on others: ancestry reads the main reference that fetch
// writes, and the second command of bundle packs what the first compiled.
std::vector<std::string> prefixed(std::vector<std::string> rest) {
    std::vector<std::string> args = hardening();
    args.insert(args.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
    return args;
}

// The folder of a new clone may not exist yet, so git starts in the one above: /work/repo gives
// /work. A bare name and the root have none to offer and give themselves.
fs::path parent_or_self(const fs::path& p) {
    return p.has_relative_path() && p.has_parent_path() ? p.parent_path() : p;
}

json::Value settings(bool mac, const std::optional<std::string>& identity, bool updater) {
    // Members in byte order of their names.
    json::Object o;
    // With updater set the member is left out rather than written as true, so this configuration
    // then says nothing about it.
    if (!updater) {
        o.insert("createUpdaterArtifacts", json::Value(false));
    }
    json::Array bins;
    for (const auto& row : carried_programs) {
        // Named without the target that staged_as adds to the file: binaries/pelko here is
        // binaries/pelko-x86_64-unknown-linux-gnu on disk.
        bins.push_back(json::Value("binaries/" + std::string(row.program)));
    }
    o.insert("externalBin", json::Value(std::move(bins)));
    if (mac && identity) {
        json::Object m;
        m.insert("signingIdentity", json::Value(*identity));
        o.insert("macOS", json::Value(std::move(m)));
    }
    json::Object resources;
    resources.insert("database", json::Value("database"));
    o.insert("resources", json::Value(std::move(resources)));
    return json::Value(std::move(o));
}

}  // namespace

std::string_view program_name(Program program) {
    switch (program) {
        case Program::Git:
            return "git";
        case Program::PackageRunner:
            return package_runner;
        case Program::Tar:
            return "tar";
        case Program::Codesign:
            return "codesign";
        case Program::Lipo:
            return "lipo";
        case Program::Xcrun:
            return "xcrun";
        case Program::BuildTool:
            return build_tool;
        case Program::LinkToolchain:
            // The link agent is C++, built by the build tool with the others.
            return build_tool;
        case Program::Shell:
            return "/bin/sh";
    }
    return "";
}

// Each setting takes two arguments, -c and its value, and must stand before the subcommand, where
// git applies it to this one run. Together they keep hooks, automatic maintenance and the file
// monitor from starting, and refuse every transport until git_over allows one.
const std::vector<std::string>& hardening() {
    static const std::vector<std::string> args = {"-c", "gc.auto=0",
                                                  "-c", "maintenance.auto=false",
                                                  "-c", "core.hooksPath=/dev/null",
                                                  "-c", "core.fsmonitor=false",
                                                  "-c", "credential.helper=",
                                                  "-c", "protocol.allow=never",
                                                  "-c", "submodule.recurse=false",
                                                  "-c", "advice.detachedHead=false"};
    return args;
}

Command git(const fs::path& folder, std::vector<std::string> arguments) {
    return {prefixed(std::move(arguments)), folder, {}, false, Program::Git};
}

Command git_over(const Source& source, const fs::path& folder, std::vector<std::string> arguments) {
    // The setting for one scheme outranks the general protocol.allow=never of the hardening, so
    // git may use this transport and no other.
    std::vector<std::string> rest = {"-c", "protocol." + source.scheme + ".allow=always"};
    rest.insert(rest.end(), std::make_move_iterator(arguments.begin()),
                std::make_move_iterator(arguments.end()));
    return {prefixed(std::move(rest)), folder, {}, false, Program::Git};
}

// The working tree stays empty until checkout names the commit. The -- ends the options, so the
// address cannot be read as one.
Command clone(const Source& source, const fs::path& into) {
    return git_over(source, parent_or_self(into),
                    {"clone", "--no-checkout", "--", source.address, into.string()});
}

// The address stands in place of a configured remote, so the reference to write is spelled out;
// its leading + lets it move even when main was rewritten.
Command fetch(const Source& source, const fs::path& clone) {
    return git_over(
        source, clone,
        {"fetch", "--no-tags", "--", source.address, "+refs/heads/main:refs/remotes/origin/main"});
}

// git answers by exit status, 0 when the commit is in main's history and 1 when it is not. The
// answer is as new as the last fetch.
Command ancestry(const fs::path& clone, std::string_view commit) {
    return git(clone,
               {"merge-base", "--is-ancestor", std::string(commit), "refs/remotes/origin/main"});
}

// The order matters: clean judges what is untracked by the commit just checked out. The doubled f
// also removes nested repositories and x the ignored files, while the top-level target folder is
// kept.
std::vector<Command> checkout(const fs::path& clone, std::string_view commit) {
    return {git(clone, {"checkout", "--force", "--detach", std::string(commit)}),
            git(clone, {"clean", "-ffdx", "--exclude=/target/"})};
}

Command gates(const fs::path& clone, std::string_view base_reference) {
    return {{"run", "gates"},
            clone,
            {{"BASE_REF", std::string(base_reference)}},
            false,
            Program::PackageRunner};
}

// npm hands what follows -- to the script, so a build reads npm --prefix desktop run bundler --
// build --no-bundle --config and the JSON. The prefix is relative, so the command has to start in
// the clone.
Command bundler(const fs::path& clone, std::vector<std::string> arguments,
                std::string_view configuration) {
    // npm runs the script of the project folder's package.json there.
    std::vector<std::string> args = {"--prefix", std::string(shell_project), "run",
                                     std::string(shell_tool), "--"};
    args.insert(args.end(), std::make_move_iterator(arguments.begin()),
                std::make_move_iterator(arguments.end()));
    args.push_back("--config");
    args.push_back(std::string(configuration));
    return {std::move(args), clone, {}, false, Program::PackageRunner};
}

std::string bundle_configuration(bool mac, std::string_view version,
                                 const std::optional<std::string>& identity, bool updater) {
    json::Object o;
    o.insert("bundle", settings(mac, identity, updater));
    o.insert("version", json::Value(std::string(version)));
    return json::write(json::Value(std::move(o)));
}

std::vector<Command> bundle(const fs::path& clone, bool mac, std::string_view version,
                            const std::optional<std::string>& identity,
                            const BuildSettings& settings) {
    // Both configurations carry the same version and identity; they differ in that the packing one
    // switches updater artifacts off.
    const auto build_config = bundle_configuration(mac, version, identity, true);
    const auto bundle_config = bundle_configuration(mac, version, identity, false);
    const auto building = [&](std::vector<std::string> arguments) {
        auto c = bundler(clone, std::move(arguments), build_config);
        // A key file of two lines goes as the base64 of its text, which
        // reads the same and fits on the one line of a build setting.
        const auto& key = settings.updater_public_key;
        c.env.emplace_back(
            "PELKO_UPDATER_PUBLIC_KEY",
            key.find('\n') == std::string::npos
                ? key
                : updater_signature::base64::encode(
                      {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
        c.env.emplace_back("PELKO_RELEASE_HOST", settings.release_host);
        return c;
    };
    if (mac) {
        return {
            building({"build", "--no-bundle", "--target", std::string(mac_target)}),
            bundler(clone, {"bundle", "--target", std::string(mac_target), "--bundles", "app,dmg"},
                    bundle_config)};
    }
    auto packing = bundler(clone, {"bundle", "--bundles", "appimage", "--no-sign"}, bundle_config);
    // AppImage tools then unpack themselves instead of mounting, which also works without FUSE.
    packing.env.emplace_back("APPIMAGE_EXTRACT_AND_RUN", "1");
    return {building({"build", "--no-bundle"}), std::move(packing)};
}

fs::path staged_as(const fs::path& clone, std::string_view program, std::string_view target) {
    return clone / shell_project / "binaries" / (std::string(program) + "-" + std::string(target));
}

namespace compiled_programs {

Command build(const fs::path& clone, bool mac, std::string_view version) {
    // The release build of the carried programs with the locked front-end
    // packages; make names no target of its own for Linux.
    std::string programs;
    for (const auto& row : carried_programs) {
        // The whole list is one argument with spaces inside, RELEASE_PROGRAMS=pelko-cli:pelko
        // pelko-local-hub:pelko-local-hub and so on, and must reach make unsplit.
        programs += programs.empty() ? "" : " ";
        programs += row.package;
        programs += ':';
        programs += row.program;
    }
    std::vector<std::string> args = {"release", "RELEASE_PROGRAMS=" + programs};
    if (mac) {
        args.push_back("RELEASE_TARGETS=aarch64-apple-darwin x86_64-apple-darwin");
    }
    return {std::move(args),
            clone,
            {{"PELKO_VERSION", std::string(version)}},
            false,
            Program::BuildTool};
}

}  // namespace compiled_programs

namespace tree {

// The script's path is relative to the clone, where the command starts. Its last argument is the
// database folder in the desktop project, the name that settings lists under resources.
std::expected<Command, BuilderError> build(const fs::path& clone, bool mac, const fs::path& work,
                                           const std::optional<std::string>& identity) {
    Command c{
        {std::string(shell_project) + "/database-tree/build.sh", mac ? "darwin-universal" : "linux",
         work.string(), (clone / shell_project / "database").string()},
        clone,
        {},
        false,
        Program::Shell};
    // A mac tree needs an identity to sign with, so a missing or empty one fails here, before
    // there is a command to run. For Linux the identity is ignored.
    if (mac) {
        if (!identity || identity->empty()) {
            return std::unexpected(BuilderError::Bundle);
        }
        c.env.emplace_back("SIGN_IDENTITY", *identity);
    }
    return c;
}

}  // namespace tree

}  // namespace pelko_desktop::builder::plan
