/*
 * Builds the complete HTML of the connect pages as strings, and the content policy for the
 * hand-over page. `notice`, `entry` and `to_github` each assemble a body fragment and pass it
 * through `frame`, which adds the shared head and style. `to_github_policy` has to agree with
 * `to_github`: it names the inline script by a digest of the same constant that the page embeds,
 * so a changed script changes both together.
 */
#include "engine/sources/registration/pages.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "http/html.hpp"

namespace hub::engine::sources::registration::pages {

namespace {

// The front end's look (its dark theme's colours, its type and its primary
// button) drawn inline: these pages load nothing, not even the front end's
// style sheet.
constexpr std::string_view look =
    "body{margin:0;background:#16181c;color:#e6e8eb;font-family:'IBM Plex Sans',system-ui,"
    "sans-serif;font-size:15px;line-height:1.45;color-scheme:dark}"
    "main{max-width:32rem;margin:4rem auto;padding:1.5rem;background:#1e2126;border:1px solid "
    "#343941;border-radius:6px}"
    "h1{margin:0 0 0.75rem;font-size:1.35rem;font-weight:500}p{margin:0 0 1rem}p:last-child{"
    "margin-bottom:0}a{color:#78a9ff}"
    "button{font:inherit;font-weight:500;color:#0b1a33;background:#78a9ff;border:1px solid "
    "#78a9ff;border-radius:6px;padding:0.45rem 0.9rem;cursor:pointer}"
    "@media (max-width:600px){main{margin:1rem;padding:1rem}}";

// Inserts `content` as it is, so whoever calls this must already have escaped outside text.
std::string frame(std::string_view content) {
    constexpr std::string_view head_start =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>Connect GitHub to "
        "Pelko</title><style>";
    constexpr std::string_view head_end =
        "</style></head><body><main><h1>Connect GitHub to Pelko</h1>";
    constexpr std::string_view tail = "</main></body></html>";
    std::string page;
    // The exact sum of the five parts, so the appends need no further allocation.
    page.reserve(head_start.size() + look.size() + head_end.size() + content.size() + tail.size());
    page.append(head_start).append(look).append(head_end).append(content).append(tail);
    return page;
}

std::string script_digest() {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(hand_over_script.data()), hand_over_script.size(),
           digest.data());
    // Base64 turns 32 digest bytes into 11 groups of 4, which is 44 characters, and
    // `EVP_EncodeBlock` writes a terminating NUL as the 45th. Its return value leaves out the NUL,
    // so the string has 44.
    std::array<unsigned char, 45> text{};
    int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

}  // namespace

std::string_view text(Notice kind) {
    switch (kind) {
        case Notice::LinkEnded:
            return "This link was already used or has ended. Go back to Pelko and press Connect "
                   "GitHub again.";
        case Notice::SignIn:
            return "Sign in to Pelko in this browser, then open the link again.";
        case Notice::NotFromPage:
            return "This request did not come from Pelko's page. Open the link from Pelko again.";
        case Notice::NothingWaiting:
            return "No GitHub connection is waiting. Start one in Pelko.";
        case Notice::ElsewhereOrOld:
            return "This page belongs to a GitHub connection in another browser, or the link is "
                   "old. Go back to Pelko.";
        case Notice::StepDone:
            return "This step is done. Go back to Pelko to see what comes next.";
        case Notice::TryLater:
            return "Pelko could not finish this step. Try again in a moment.";
        case Notice::AllConnected:
            return "GitHub is connected. You can close this tab and go back to Pelko.";
        case Notice::AppMade:
            return "The App is made. Pelko finishes the connection when GitHub shows it is "
                   "installed. You can close this tab.";
        case Notice::IfInstalled:
            return "If you installed the App, Pelko finishes the connection. You can close this "
                   "tab.";
        case Notice::CouldNotConnect:
            return "Pelko could not finish connecting GitHub. Go back to Pelko to see what to do "
                   "next.";
    }
    // Reached only by a value outside the enum. With no `default` above, compilers can warn when a
    // new notice lacks a text.
    return {};
}

std::string notice(Notice kind) {
    std::string content = "<p>";
    // The texts are fixed and hold no markup characters, so they go in unescaped.
    content.append(text(kind)).append("</p>");
    return frame(content);
}

// The form posts to the hub itself, which needs a policy with `form-action 'self'`; the default
// one in the routes has it.
std::string entry() {
    return frame(
        "<p>Pelko makes a GitHub App in your account and keeps its key in the hub. Continue in a "
        "browser that is signed in to Pelko.</p><form method=\"post\" "
        "action=\"/connect/github/open\"><button type=\"submit\">Continue to "
        "GitHub</button></form>");
}

std::string to_github(std::string_view target, std::string_view manifest) {
    std::string content = "<p>Sending you to GitHub\u2026</p><form method=\"post\" action=\"";
    // Both values land in double-quoted attributes, where a raw quote would end the value early.
    content.append(escape(target));
    content.append("\"><input type=\"hidden\" name=\"manifest\" value=\"");
    content.append(escape(manifest));
    content.append("\"><button type=\"submit\">Continue to GitHub</button></form><script>");
    // Must be byte for byte the constant that `script_digest` hashes; an extra space here would
    // make the browser refuse to run it. The button remains as a way on when the script does not
    // run.
    content.append(hand_over_script);
    content.append("</script>");
    return frame(content);
}

std::string to_github_policy(std::string_view web_origin) {
    // Computed on the first call and kept, as the script is a constant.
    static const std::string digest = script_digest();
    std::string policy = "default-src 'none'; script-src 'sha256-";
    policy.append(digest);
    policy.append("'; style-src 'unsafe-inline'; form-action ");
    // Goes in verbatim, so the caller has to check the result before using it as a header.
    policy.append(web_origin);
    policy.append("; base-uri 'none'; frame-ancestors 'none'");
    return policy;
}

std::string escape(std::string_view text) {
    return http::html_escaped(text);
}

}  // namespace hub::engine::sources::registration::pages
