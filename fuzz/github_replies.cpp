// GitHub's replies as the provider reads them, on arbitrary bodies: no
// reader crashes, a reader that accepts a body gives what its rules promise
// (sorted listings, bounded file texts, counts that add up), an answer to a
// change settles within its bounds, and a body the exchange takes as a
// change's text is UTF-8.
//
// The repository intake's readers run too: a stored state, a NUL and a body
// go through every entry point, and every state they give reads back as
// itself.
//
// The input's first byte picks the reader; an odd second byte makes it and
// the third the status, else the status is 200; the rest is the body.

#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "encoding/base64.hpp"
#include "encoding/text.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "provider_github/app_token.hpp"
#include "provider_github/changes/settle.hpp"
#include "provider_github/intake.hpp"
#include "provider_github/live/checks.hpp"
#include "provider_github/live/comments.hpp"
#include "provider_github/live/commits.hpp"
#include "provider_github/live/contents.hpp"
#include "provider_github/live/issues.hpp"
#include "provider_github/live/order.hpp"
#include "provider_github/live/pulls.hpp"
#include "provider_github/live/refs.hpp"
#include "provider_github/live/runs.hpp"
#include "provider_github/live/workflows.hpp"
#include "provider_github/registration.hpp"
#include "support/check.hpp"

namespace {

using pelko::fuzz::require;
namespace live = provider_github::live;
using live::SourceReply;

// Takes a parser as a plain function pointer, so one template serves each reader whose only
// argument is the reply. It compares whether the two runs succeed, not the values they give, so T
// needs no equality operator.
template <class T>
void same_twice(const SourceReply& reply, T (*read)(const SourceReply&)) {
    auto once = read(reply);
    auto again = read(reply);
    require(once.has_value() == again.has_value(), "a reader answers a body the same each time");
    if (!once) {
        const auto& p = once.error();
        require(!p.code.empty() && !p.subject.empty() && !p.message.empty(),
                "a problem has its three texts");
        // A refused reply with another status must carry this one code, whatever its body holds;
        // with status 200 any code that is not empty will do.
        require(reply.status == 200 || p.code == "unexpected_status",
                "only a 200 reply is read at all", p.code);
    }
}

// Puts the same reply through three separate checks: as a directory listing, as bare base64 and as
// a file. A body refused by one still goes on to the next.
void contents(const SourceReply& reply) {
    // The outer test is for a reply that was read, the inner one for a listing in it; a read reply
    // may hold none.
    if (auto listed = live::contents::directory_parse(reply); listed && *listed) {
        // Holds whether the previous entry was a folder. Starting at true lets a listing open with
        // either kind; after the first file it stays false, so a later folder fails.
        bool folders = true;
        std::string last;
        for (const auto& e : (*listed)->entries) {
            const bool folder = e.kind == live::contents::EntryKind::Directory;
            require(folders || !folder, "folders come first in a listing", e.name);
            std::string lower = live::order::lowered(e.name);
            // The name order starts afresh where folders give way to files, so folder "zeta" may
            // stand before file "alpha". Within one kind equal lowered names are allowed, as
            // "README" and "readme" can both exist.
            require(folder != folders || last <= lower, "a listing follows the lower-cased names",
                    e.name);
            folders = folder;
            last = std::move(lower);
            require(e.kind == live::contents::EntryKind::File || e.size == 0,
                    "only a file has a size", e.name);
        }
    }
    // File contents are read only in their one canonical encoding.
    if (reply.body) {
        if (auto bytes = encoding::base64::decode(*reply.body)) {
            // EVP_EncodeBlock writes 4 characters for each 3 bytes begun and then a NUL, so 4
            // bytes need 2 * 4 + 1 = 9. A smaller buffer would be overrun.
            std::string again(4 * ((bytes->size() + 2) / 3) + 1, '\0');
            const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()),
                                          reinterpret_cast<const unsigned char*>(bytes->data()),
                                          static_cast<int>(bytes->size()));
            // The returned length leaves out the NUL, so this cuts it off; otherwise the
            // comparison would fail for every body.
            again.resize(static_cast<std::size_t>(n));
            // Encoding again catches a lax decoder: "QQ==" and "QR==" both stand for the byte "A",
            // but only the first is its encoding, so the second must be refused.
            require(again == *reply.body, "accepted base64 is the encoding of its bytes");
        }
    }
    if (auto file = live::contents::file_parse(reply)) {
        if (auto* text = std::get_if<live::contents::file_read::Text>(&*file)) {
            require(text->text.size() <= live::contents::max_file, "a file text is bounded");
            require(
                encoding::text::is_utf8(text->text) && text->text.find('\0') == std::string::npos,
                "a file text is UTF-8 without NUL");
        }
    }
}

// The two replies are counted together, so nothing is checked unless both can be read.
void checks(const SourceReply& runs_reply, const SourceReply& status_reply) {
    auto runs = live::checks::check_runs_parse(runs_reply);
    auto statuses = live::checks::status_parse(status_reply);
    if (!runs || !statuses) {
        return;
    }
    const auto c = live::checks::count(*runs, *statuses);
    // The 64-bit first term makes the whole sum 64-bit, so the counts cannot wrap on their way to
    // matching the number of entries.
    require(std::uint64_t{c.passed} + c.failed + c.pending + c.other ==
                runs->runs.size() + statuses->statuses.size(),
            "every check run and status counts once");
    // The names are capped, not the count: 12 failures may name at most 10, and 3 failures at most
    // 3.
    require(c.failing.size() <= 10 && c.failing.size() <= c.failed, "at most ten failures named");
    // This holds both ways: one failure outweighs any number of pending entries, and without a
    // failure the state must be something else.
    require((c.state == live::checks::CountsState::Failed) == (c.failed > 0),
            "a failure fails the commit");
}

// One byte supplies both the kind of change and the reply's limit fields. Pick 39, for example,
// has its three low bits set: kind 0, remaining 2, retry_after 2^4 = 16, and a reset 39 * 997 -
// 50,000 = -11,117 seconds from the answer.
void settle(std::uint8_t pick, std::uint16_t status, const std::string& body) {
    namespace change = source_exchange::change;
    // These fixed parts must parse, since value() is called on them unchecked. Only the reply
    // varies with the input.
    const auto repo = source_exchange::parts::RepositoryName::parse("o/r").value();
    const auto run = source_exchange::parts::RunId::parse("1").value();
    const source_exchange::Change kinds[] = {
        {change::AddIssueComment{repo, {7}, source_exchange::parts::Text::parse("x").value()}},
        {change::MergePullRequest{
            repo,
            {7},
            source_exchange::parts::CommitSha::parse(std::string(40, 'a')).value(),
            source_exchange::MergeStyle::Merge}},
        {change::CancelWorkflowRun{repo, run}},
    };
    change::ChangeReply reply;
    reply.status = status;
    reply.body = body;
    // A fixed instant in place of the clock makes a saved input give the same result on each run.
    reply.at = change::Instant(std::chrono::seconds(1'900'000'000));
    if (pick & 1) {
        reply.remaining = pick >> 4;
    }
    if (pick & 2) {
        reply.retry_after = std::uint64_t{1} << (pick >> 3);
    }
    if (pick & 4) {
        // The picks that get here put the reset anywhere from about 4 hours before the answer to
        // about 52 hours after it, so both ends of the one-day bound below are tried.
        reply.reset = reply.at + std::chrono::seconds(static_cast<int>(pick) * 997 - 50'000);
    }
    // The body as a change's text: the exchange takes only UTF-8.
    if (source_exchange::parts::Text::parse(body)) {
        require(encoding::text::is_utf8(body), "an accepted text is UTF-8");
    }
    if (source_exchange::parts::Title::parse(body)) {
        require(encoding::text::is_utf8(body), "an accepted title is UTF-8");
    }
    const auto settled = provider_github::changes::settle::settle(kinds[pick % 3], reply);
    if (auto* l = std::get_if<change::settled::Limited>(&settled)) {
        // The end must lie strictly after the answer, even when the reset given is already past.
        require(l->until > reply.at && l->until <= reply.at + std::chrono::hours(24),
                "a limit ends within a day of the answer");
    }
    if (auto* c = std::get_if<change::settled::Created>(&settled)) {
        require(c->number >= 1 && c->number <= (std::uint64_t{1} << 53),
                "a new number is from 1 to 2^53");
    }
}

// Meant for states the intake has written, not for raw input: a first read may drop or tidy what
// it finds, but reading its own output must change nothing.
void reads_back(const json::Value& state) {
    const auto again = provider_github::state::Slice::read(state).write();
    require(again == state, "a state the intake gives reads back as itself", json::write(state));
}

// The state, a NUL, then the reply's body.
void intake(std::uint16_t status, const std::string& input) {
    const auto cut = input.find('\0');
    // Without a NUL, cut is npos and the whole input is the state. Text that is not JSON becomes a
    // default value instead of ending the run, so the entry points still get called.
    auto stored = json::parse(input.substr(0, cut));
    const json::Value state = stored ? std::move(*stored) : json::Value();
    // No NUL means no body at all, while a NUL at the very end means an empty one; the two reach
    // normalise as different replies.
    const std::optional<std::string> body =
        cut == std::string::npos ? std::nullopt : std::optional(input.substr(cut + 1));
    const auto slice = provider_github::state::Slice::read(state);
    reads_back(slice.write());
    const auto begun = provider_github::begin(state);
    reads_back(begun);
    // The result is only checked and then dropped; the steps below go on from begun, with nothing
    // forgotten.
    reads_back(provider_github::forget_repository(begun, "1001"));
    const auto asked = provider_github::next_request(begun);
    // When the intake wants no request there is nothing for the body to answer.
    if (!asked) {
        return;
    }
    // The second field is a fixed paging link that names 1234 as the last page, so normalise also
    // meets an answer that claims many more pages.
    const SourceReply reply{status, std::string("<https://x/?page=1234>; rel=\"last\""), body};
    const auto out = provider_github::normalise(*asked, reply, begun);
    reads_back(out.state);
    for (const auto& p : out.problems) {
        require(!p.code.empty() && !p.subject.empty() && !p.message.empty(),
                "an intake problem has its three texts");
    }
    // An unchanged state is taken as the sign of a refusal. Records beside it, or a number of
    // problems other than one, would break that.
    if (out.state == begun) {
        require(out.records.empty() && out.problems.size() == 1,
                "a refused answer has one problem and no records");
    }
}

// Gives one body to each of the registration readers in turn. The last two have no rule on their
// results and are run only to see that they return.
void registration(const std::string& body) {
    namespace reg = provider_github::registration;
    if (auto c = reg::converted::parse_converted(body)) {
        require(!c->pem.empty() && reg::paths::is_login(c->owner.login),
                "an accepted conversion has a key and a login");
    } else {
        // Whatever is wrong with the body, the refusal carries this same code.
        require(c.error().code == "conversion_unreadable", "one conversion problem");
    }
    if (auto t = provider_github::app_token::parse_minted(body)) {
        require(!t->token.empty(), "an accepted token is not empty");
    }
    (void)reg::installation::parse_installation(body);
    (void)reg::installation::parse_installations(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The three leading bytes must exist before they are read; an input of exactly three gives an
    // empty body.
    if (size < 3) {
        return 0;
    }
    const std::uint8_t pick = data[0];
    // Bytes 1 and 148 give 256 + 148 = 404. An odd high byte cannot make a status below 256, so
    // 200 comes only from the even case, where the third byte is skipped and does not join the
    // body.
    const std::uint16_t status =
        (data[1] & 1) ? static_cast<std::uint16_t>(data[1] << 8 | data[2]) : std::uint16_t{200};
    const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);
    const SourceReply reply{status, std::nullopt, body};
    // Remainders 16 to 19 all go to settle(), and 13 and 14 to intake(). Renumbering the cases
    // changes which reader a saved input reaches.
    switch (pick % 20) {
        case 0:
            same_twice(reply, live::pulls::list_parse);
            break;
        case 1:
            same_twice(reply, live::pulls::one_parse);
            break;
        case 2:
            same_twice(reply, live::pulls::merge_methods_parse);
            break;
        case 3:
            if (auto issues = live::issues::list_parse(reply)) {
                // An issue takes at least one byte of the body, so a longer list would hold issues
                // the page never had.
                require(issues->size() <= body.size(), "no more issues than the page holds");
            }
            break;
        case 4:
            same_twice(reply, live::issues::one_parse);
            break;
        case 5:
            same_twice(reply, live::comments::parse);
            break;
        case 6:
            same_twice(reply, live::commits::list_parse);
            break;
        case 7:
            same_twice(reply, live::refs::branches_parse);
            same_twice(reply, live::refs::releases_parse);
            break;
        case 8: {
            // The check runs, a NUL, then the combined status.
            const auto cut = body.find('\0');
            // Without a NUL the whole body is the check runs and the combined status gets an empty
            // body. Both replies carry the same status.
            const SourceReply runs{status, std::nullopt, body.substr(0, cut)};
            const SourceReply statuses{
                status, std::nullopt,
                cut == std::string::npos ? std::string() : body.substr(cut + 1)};
            checks(runs, statuses);
            break;
        }
        case 9:
            same_twice(reply, live::runs::list_parse);
            same_twice(reply, live::runs::one_parse);
            break;
        case 10:
            same_twice(reply, live::runs::jobs_parse);
            break;
        case 11:
            same_twice(reply, live::workflows::list_parse);
            break;
        case 12:
            contents(reply);
            break;
        case 13:
        case 14:
            intake(status, body);
            break;
        case 15:
            registration(body);
            break;
        default:
            // The whole byte is passed, not its remainder, because settle() draws the limit fields
            // from its bits.
            settle(pick, status, body);
            break;
    }
    return 0;
}
