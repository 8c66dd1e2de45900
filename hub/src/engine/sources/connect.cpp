/*
 * Checks the label and key texts an operator gives and starts a connected account's first sync in
 * the background. check passes the label through label and then has the key texts read, so a bad
 * label ends it before the key is looked at. first_run hands a coroutine its own Scheduling, so
 * nothing of the caller has to outlive the call, and a failed run shows up in the process log
 * alone.
 */
#include "engine/sources/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/sources/run.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/task.hpp"
#include "text.hpp"

namespace hub::engine::sources::connect {

namespace asio = boost::asio;

namespace {

constexpr fleet::events::process_log::Logger logger{"pelko_hub::engine::sources"};

// Counts code points, not bytes, so a two-byte letter is one character. A sequence that gives no
// code point still counts as one.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        text::next_code_point(s, i);
        ++n;
    }
    return n;
}

}  // namespace

std::optional<std::string> label(std::string_view input) {
    const std::string cleaned = text::clean(input, label_clean_limit);
    // Unicode white space at both ends, walked by code point.
    std::size_t begin = 0;
    std::size_t end = cleaned.size();
    for (std::size_t i = 0; i < cleaned.size();) {
        const std::size_t at = i;
        auto c = text::next_code_point(cleaned, i);
        if (!c || !text::is_white_space(*c)) {
            // For " a b " begin becomes 1 here and last_end 4 below, so "a b" is left. A code
            // point that cannot be read counts as text and is kept.
            begin = at;
            break;
        }
        // Input of white space alone pushes begin to the end, which leaves an empty string and so
        // no label.
        begin = i;
    }
    std::size_t last_end = begin;
    for (std::size_t i = begin; i < cleaned.size();) {
        auto c = text::next_code_point(cleaned, i);
        if (!c || !text::is_white_space(*c)) {
            last_end = i;
        }
    }
    end = std::max(begin, last_end);
    std::string trimmed = cleaned.substr(begin, end - begin);
    const auto count = characters(trimmed);
    if (count < 1 || count > label_most) {
        return std::nullopt;
    }
    return trimmed;
}

std::expected<Checked, Error> check(std::string_view label_text, std::string_view app_id,
                                    std::string_view installation_id, std::string_view pem) {
    auto cleaned = label(label_text);
    if (!cleaned) {
        return std::unexpected(Error{Error::Label{}});
    }
    auto key = acquisition::AppKey::read(app_id, installation_id, pem);
    if (!key) {
        return std::unexpected(Error{Error::Key{key.error()}});
    }
    return Checked{std::move(*cleaned), std::move(*key)};
}

namespace {

asio::awaitable<void> first(Scheduling scheduling, SourceAccountId account) {
    auto done = co_await run::run(std::move(scheduling), account, Trigger::Connect);
    if (!done) {
        logger.warn("source sync could not be written", {{"error", display(done.error())}});
    }
}

}  // namespace

void first_run(Scheduling scheduling, SourceAccountId account) {
    // Copied out first: the call below moves scheduling, and the order in which arguments are
    // evaluated is not fixed.
    auto executor = scheduling.executor;
    runtime::spawn(std::move(executor), first(std::move(scheduling), account));
}

}  // namespace hub::engine::sources::connect
