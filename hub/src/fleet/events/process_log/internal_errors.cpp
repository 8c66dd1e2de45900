/*
 * Steps into a GraphQL request at several stages to log failures and rewrite the errors the client
 * will see. A parsed document fills a shared cell with its argument indexes; validation errors are
 * checked against them, and the errors of a response or of each subscription event go through one
 * masking routine that reads the same cell. If parsing fails the cell stays empty and its readers
 * get null. Masking logs an error before overwriting it, because the log text may come from the
 * message.
 */
#include "fleet/events/process_log/internal_errors.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "api_errors.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/causes.hpp"
#include "fleet/events/process_log/repeats.hpp"
#include "graphql/cancelled.hpp"

namespace hub::fleet::events::process_log::internal_errors {

namespace {

std::optional<std::string> code_of(const graphql::Error& error) {
    // A code that is not a string counts as no code. The result is a copy, so it stays valid when
    // the extensions are rewritten.
    auto it = error.extensions.find("code");
    if (it == error.extensions.end() || !it->value().is_string()) {
        return std::nullopt;
    }
    return std::string(it->value().get_string());
}

std::string path_text(const graphql::Path& path) {
    std::string out;
    // The segments "robots", 2, "name" become "robots.2.name"; an empty path gives an empty text.
    for (const auto& segment : path) {
        if (!out.empty()) {
            out.push_back('.');
        }
        if (const auto* key = std::get_if<std::string>(&segment)) {
            out += *key;
        } else {
            out += std::to_string(std::get<std::size_t>(segment));
        }
    }
    return out;
}

bool has_chain(const graphql::Error& error) {
    return error.source != nullptr;
}

// The line of a request whose work was cut off or left by its client: its
// end, not a failure, and never one of a run of failures.
void log_cancelled(const graphql::Error& error) {
    log(Level::Info, target, "request cancelled", {{"path", path_text(error.path)}});
}

}  // namespace

void log_cause(const graphql::Error& error, std::string_view code) {
    // Tested first, so that a cancelled request gets its Info line and does not enter the run of
    // failures.
    if (causes::cancelled(error)) {
        log_cancelled(error);
        return;
    }
    auto cause = causes::chain(error);
    auto path = path_text(error.path);
    // Once per failed request during an outage: written as a run.
    repeats::failed({Level::Error,
                     std::string(target),
                     fmt::format("request failed: {}", cause),
                     {{"path", std::string(path)}, {"code", std::string(code)}}});
}

void log_failure(const graphql::Error& error) {
    // An error without a code is logged with an empty one, not with INTERNAL.
    log_cause(error, code_of(error).value_or(""));
}

// Takes each error through up to three steps: refusal of a bad argument, special cases for errors
// with neither path nor code, then handling by code. An error with a code but no path goes
// straight to the last. Null maps are allowed: without arguments the message wording decides, and
// without variables the variable's own name is used.
void mask(graphql::Errors& errors, const echoes::ArgumentMap* arguments,
          const echoes::VariableMap* variables) {
    for (auto& error : errors) {
        if (!error.path.empty()) {
            // An argument that reads itself answers with its own error and
            // code, written not to echo: that error stands.
            auto argument =
                code_of(error) ? std::nullopt : echoes::coerced_argument(error, arguments);
            if (argument) {
                auto path = path_text(error.path);
                log(Level::Warn, target, "argument refused",
                    {{"path", path}, {"argument", *argument}, {"code", "VALIDATION"}});
                echoes::refuse(error, *argument);
                continue;
            }
        } else if (!code_of(error)) {
            // A variable of the wrong shape is an argument of the wrong
            // shape; its value is not sent back.
            if (auto argument = echoes::variable_argument(error, variables)) {
                log(Level::Warn, target, "argument refused",
                    {{"path", ""}, {"argument", *argument}, {"code", "VALIDATION"}});
                echoes::refuse(error, *argument);
                continue;
            }
            std::string_view message = error.message;
            std::string_view unknown = "Unknown operation named ";
            // The quote shows that the operation name sent by the client follows, so the whole
            // sentence is replaced. The size test keeps the index in range.
            if (message.starts_with(unknown) && message.size() > unknown.size() &&
                message[unknown.size()] == '"') {
                error.message = std::string(unknown_operation_text);
            } else if (has_chain(error)) {
                log_cause(error, "");
            }
            // Errors with neither path nor code must stop here, since below a missing code counts
            // as INTERNAL.
            continue;
        }
        auto code = code_of(error);
        // Stands before the test of the code, so a cancelled database wait is logged as cancelled
        // even if its error carries a code of its own.
        if ((!code && error.message == graphql::kCancelled) || causes::cancelled(error)) {
            // Cut off at its time limit or left by its client: nothing failed.
            log_cancelled(error);
            error.message = std::string(internal_text);
            error.extensions["code"] = "INTERNAL";
            continue;
        }
        if (!code || *code == "INTERNAL") {
            // Must run before the message is replaced: for an error without a fault, the logged
            // cause is that very message.
            log_cause(error, "INTERNAL");
            const std::string* stated = nullptr;
            if (const auto* fault = error.source ? api_errors::fault_of(error) : nullptr) {
                // A fault may state words meant for the client; null means it has none and the
                // general sentence is used.
                stated = fault->stated_words();
            }
            error.message = stated ? *stated : std::string(internal_text);
            error.extensions["code"] = "INTERNAL";
            continue;
        }
        // Any other code keeps its message and code. It is logged only when a source stands behind
        // it; a plain refusal without one leaves no line here.
        if (has_chain(error)) {
            log_cause(error, *code);
        }
    }
}

void ArgumentCell::set_once(echoes::ArgumentMap map, echoes::VariableMap variables) {
    std::lock_guard lock(mu_);
    // The first call wins and later maps are dropped. Since neither map is assigned again, the
    // pointers handed out by get() and variables() can be read after the lock is released, for as
    // long as the cell lives.
    if (!map_) {
        map_ = std::move(map);
        variables_ = std::move(variables);
    }
}

const echoes::VariableMap* ArgumentCell::variables() const {
    std::lock_guard lock(mu_);
    // Both maps are set under one lock, so once get() has returned a map this is not null either.
    return variables_ ? &*variables_ : nullptr;
}

const echoes::ArgumentMap* ArgumentCell::get() const {
    std::lock_guard lock(mu_);
    return map_ ? &*map_ : nullptr;
}

void RequestErrors::parsed(graphql::ExtensionContext&,
                           std::expected<graphql::ast::Document, graphql::Error>& document) {
    if (!document) {
        // An error that already has a code keeps its own message; only an uncoded one gets the
        // fixed sentence.
        if (!code_of(document.error())) {
            document.error().message = std::string(unparsable_text);
        }
        return;
    }
    arguments_->set_once(echoes::arguments(*document), echoes::variable_arguments(*document));
}

void RequestErrors::validated(graphql::ExtensionContext&, graphql::Errors& errors) {
    const auto* arguments = arguments_->get();
    for (auto& error : errors) {
        // Tested before the location, because these messages name the argument themselves and
        // hide_value reads it from there. Without a map the other branch is skipped, as
        // coerced_argument would then judge by wording alone.
        if (error.message.starts_with("Invalid value for argument ") ||
            error.message.starts_with("Invalid default value for argument: ")) {
            echoes::hide_value(error);
        } else if (auto argument =
                       arguments ? echoes::coerced_argument(error, arguments) : std::nullopt) {
            // The engine's own wording for a literal of the wrong kind quotes
            // the value ("Int cannot represent ...: \"...\""): an error
            // located at an argument's value is refused the same way.
            echoes::refuse(error, *argument);
        }
    }
}

void RequestErrors::responded(graphql::ExtensionContext&, graphql::Response& response) {
    // Errors refused during validation that arrive here already carry the code VALIDATION, so they
    // are not refused a second time.
    mask(response.errors, arguments_->get(), arguments_->variables());
}

graphql::ResponseStream RequestErrors::subscribe(graphql::ExtensionContext&,
                                                 graphql::ResponseStream stream) {
    auto inner = std::make_shared<graphql::ResponseStream>(std::move(stream));
    // The stream holds the cell itself rather than this extension, so the maps live as long as the
    // stream can still ask for events.
    auto arguments = arguments_;
    return graphql::ResponseStream(
        [inner, arguments]() -> asio::awaitable<std::optional<graphql::Response>> {
            auto response = co_await inner->next();
            // An empty result, the end of the stream, is passed on as it is; each response is
            // masked before it is handed out.
            if (response) {
                mask(response->errors, arguments->get(), arguments->variables());
            }
            co_return response;
        });
}

}  // namespace hub::fleet::events::process_log::internal_errors
