/*
 * Fills in the record that describes the GitHub provider to the rest of the program: its names,
 * paths, parsers, permission texts and the functions that render and settle changes. The parsers
 * and the change functions are handed over here, not called.
 */
#include "provider_github/declaration.hpp"

#include <utility>

#include "provider_github/app_token.hpp"
#include "provider_github/changes/render.hpp"
#include "provider_github/changes/settle.hpp"
#include "provider_github/registration.hpp"

namespace provider_github {

// Neither origin is written into the code, so the caller decides which hosts are used.
source_exchange::Declaration declaration(std::string api_origin, std::string web_origin) {
    namespace paths = registration::paths;
    source_exchange::Declaration d;
    d.key = "github";
    d.name = "GitHub";
    d.acquisition = source_exchange::Acquisition::TokenPull;
    d.mint_path = app_token::mint_path;
    d.parse_minted = app_token::parse_minted;
    d.web_origin = std::move(web_origin);
    d.app_name = registration::manifest::name;
    d.manifest = registration::manifest::manifest;
    d.form_path = paths::form_path;
    d.install_path = paths::install_path;
    d.settings_path = paths::settings_path;
    d.conversion_path = paths::conversion_path;
    d.parse_converted = registration::converted::parse_converted;
    d.installation_path = paths::installation_path;
    d.installations_path = paths::installations_path;
    d.parse_installation = registration::installation::parse_installation;
    d.parse_installations = registration::installation::parse_installations;
    // The write entries cover the changes that render.cpp can make: issues and comments, merges,
    // workflow runs and commit statuses. A new kind of change that needs another permission has to
    // be reflected here and in write_reason, which names the same four.
    d.scopes = {
        "Metadata: read",
        "Contents: read and write (the files of each repository; merging a pull request)",
        "Deployments: read",
        "Issues: read and write (making, closing and commenting on issues and pull requests)",
        "Pull requests: read",
        "Actions: read and write (running a workflow again, cancelling it, starting it by hand)",
        "Checks: read",
        "Commit statuses: read and write (Pelko's own pelko/ statuses)",
    };
    d.gives = {"Repositories", "Signs of where a repository runs", "Deployment records"};
    d.api_origin = std::move(api_origin);
    d.write_reason =
        "the operator's own GitHub App has read and write permission. Pelko writes issues and "
        "comments (Issues: write), merges pull requests (Contents: write), runs workflows again, "
        "cancels and starts them (Actions: write) and sets commit statuses (Commit statuses: "
        "write), only when the operator asks.";
    // These two belong together: settle judges a reply by the codes and fields that belong to the
    // request render built.
    d.render = changes::render::render;
    d.settle = changes::settle::settle;
    d.poll_interval = 900;
    return d;
}

}  // namespace provider_github
