// The operator account of the hub on this computer through the launcher's
// account subcommand, and the copy of the hub's key. Passwords, secrets and
// codes reach the launcher on its standard input only, and every buffer that
// held one is wiped.

#include <fmt/format.h>
#include <string.h>

#include "commands.hpp"
#include "json/read.hpp"
#include "local_hub/dialogs.hpp"
#include "local_hub/local_hub.hpp"
#include "process_log.hpp"
#include "runners.hpp"
#include "runtime/blocking.hpp"
#include "user_folders.hpp"
#include "wiped.hpp"

namespace pelko_desktop::local_hub {
namespace asio = boost::asio;
using commands::Call;
using commands::Context;
using commands::Outcome;

namespace {

// Serves four commands that read, create and prepare the operator account and copy the key. Each
// refuses views other than the main one, then hands its slow part to a worker through blocking,
// where run_account starts the launcher once and the parse functions check what it printed.
// Creating an account also takes the shared change flag, and asks the operator first when an
// account exists. A cancelled question is remembered in the shared replacements state, which holds
// off the next one for a while.
constexpr std::string_view target = "pelko_desktop::local_hub::account";
constexpr std::string_view main_label = "main";
// Applies to each launcher run by itself; the time the operator spends in a dialog is not counted.
constexpr auto account_limit = std::chrono::seconds(60);
constexpr auto replacement_pause = std::chrono::seconds(60);

// Counted in bytes, so a password with characters outside ASCII reaches its limit with fewer than
// 1024 characters.
constexpr std::size_t longest_name = 64, longest_password = 1024, longest_secret = 64;
constexpr std::size_t code_length = 6;

Outcome error_outcome(Error e) {
    return Outcome::error(code(e), message(e));
}

void wipe(std::string& text) {
    // The full capacity is cleared, not just the size, because bytes past the end may remain from
    // a longer earlier value. explicit_bzero is used since a compiler may drop a plain memset on a
    // buffer that is not read again.
    if (text.capacity() > 0) {
        explicit_bzero(text.data(), text.capacity());
    }
    text.clear();
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// One account subcommand; the launcher's error stream is never kept.
std::expected<Wiped, Error> run_account(std::vector<std::string> arguments,
                                        std::optional<std::string_view> input, Error on_failure) {
    auto found = carried();
    if (!found) {
        return std::unexpected(found.error());
    }
    auto env = environment();
    if (!env) {
        return std::unexpected(Error::NoHome);
    }
    // Kept for the log line below and read before the arguments are moved into the description. Of
    // the arguments only this verb is logged, so the account name stays out of the format.
    const std::string verb = arguments.size() > 1 ? arguments[1] : "?";
    carried::Description description{found->launcher, std::move(arguments), std::move(*env),
                                     account_limit};
    auto output = carried::exchange(description, input);
    if (output) {
        return std::move(*output);
    }
    // Only a run of kind Failed takes the caller's error: Refused when creating an account, Failed
    // for the two reading verbs. A timeout keeps its own error, and other kinds stay Failed.
    Error chosen = Error::Failed;
    switch (output.error().kind) {
        case carried::ExchangeError::Kind::Failed:
            chosen = on_failure;
            break;
        case carried::ExchangeError::Kind::TimedOut:
            chosen = Error::TimedOut;
            break;
        default:
            break;
    }
    const auto& exit_code = output.error().exit_code;
    process_log::warn(
        target, fmt::format("pelko-local-hub account {}: {} ({}; exit code {})", verb, code(chosen),
                            carried::display(output.error()),
                            exit_code ? fmt::format("Some({})", *exit_code) : std::string("None")));
    return std::unexpected(chosen);
}

// Two layers of result: an error means the launcher or its reply failed, while an empty optional
// is the valid answer that no account exists yet. The create job depends on telling these apart.
std::expected<std::optional<Account>, Error> account_status() {
    auto output = run_account({"account", "status"}, std::nullopt, Error::Failed);
    if (!output) {
        return std::unexpected(output.error());
    }
    return parse_account(output->view());
}

// A blocking job whose exception counts as a worker that gave no result.
template <class T, class Fn>
asio::awaitable<std::expected<T, Error>> blocking(Fn fn) {
    // Starts as a failure, so there is a defined result whichever way the try block is left.
    // Callers then handle a thrown exception and a returned error on one path.
    std::expected<T, Error> result = std::unexpected(Error::Failed);
    try {
        result = co_await runtime::blocking(std::move(fn));
    } catch (...) {
        result = std::unexpected(Error::Failed);
    }
    co_return result;
}

asio::awaitable<Outcome> account_command(Context&, Call call) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    auto result = co_await blocking<std::optional<Account>>([] { return account_status(); });
    if (!result) {
        co_return error_outcome(result.error());
    }
    // No account reaches the caller as JSON null and not as an error.
    if (!*result) {
        co_return Outcome::of(nullptr);
    }
    json::Object o;
    o.insert("name", (*result)->name);
    o.insert("totp", (*result)->totp);
    co_return Outcome::of(json::Value(std::move(o)));
}

asio::awaitable<Outcome> totp_new_command(Context&, Call call) {
    std::string name;
    // A missing or wrongly typed argument is answered before the view is checked, so that refusal
    // does not depend on who called.
    if (auto bad = commands::string_arg(call, "name", name)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    // The name becomes an argument of the launcher. name_ok demands a letter or digit at the
    // front, so a value such as "--tree" cannot be taken for an option.
    if (!name_ok(name)) {
        co_return error_outcome(Error::Argument);
    }
    auto job = [name]() -> std::expected<NewTotp, Error> {
        auto output = run_account({"account", "totp-new", name}, std::nullopt, Error::Failed);
        if (!output) {
            return std::unexpected(output.error());
        }
        return parse_new_totp(output->view());
    };
    auto result = co_await blocking<NewTotp>(std::move(job));
    if (!result) {
        co_return error_outcome(result.error());
    }
    json::Object o;
    o.insert("secret", result->secret);
    o.insert("uri", result->uri);
    co_return Outcome::of(json::Value(std::move(o)));
}

// The four strings of the account argument, taken out of the call so that
// they can be wiped: an object with name, password, secret and code, or
// the same four as an array.
struct NewAccount {
    std::string name, password, secret, code;
    // Runs on each early return of the create command too, because the values live in a shared
    // pointer local to it. The name is not treated as secret and is left alone.
    ~NewAccount() {
        wipe(password);
        wipe(secret);
        wipe(code);
    }
};

// An empty result means success; otherwise the returned Outcome is the refusal to send. The output
// is filled only after all four values have proved to be strings, so a refusal leaves it
// untouched.
std::optional<Outcome> take_account(Call& call, NewAccount& out) {
    const auto refusal = [&call](std::string_view why) {
        return Outcome::shell(
            fmt::format("invalid args `account` for command `{}`: {}", call.name, why));
    };
    json::Value* value = call.args.find("account");
    if (value == nullptr) {
        return Outcome::shell(
            fmt::format("invalid args for command `{}`: command {} missing required key account",
                        call.name, call.name));
    }
    // The two tables are paired by index, and the array form relies on the same order. Reordering
    // one alone would put a password into another field.
    std::string* fields[] = {&out.name, &out.password, &out.secret, &out.code};
    static constexpr std::string_view keys[] = {"name", "password", "secret", "code"};
    // These point into the call's own JSON, not at copies, so that the last loop can wipe the
    // strings where they arrived.
    std::string* sources[4] = {};
    if (auto* o = value->if_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            json::Value* v = o->find(keys[i]);
            if (v == nullptr) {
                return refusal(fmt::format("missing field `{}`", keys[i]));
            }
            // Null when the value is not a string. Both forms leave that to the shared check
            // further down, which names the field.
            sources[i] = v->if_string();
        }
    } else if (auto* a = value->if_array(); a != nullptr && a->size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            sources[i] = (*a)[i].if_string();
        }
    } else {
        return refusal("expected struct NewAccount");
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (sources[i] == nullptr) {
            return refusal(fmt::format("invalid type for `{}`, expected a string", keys[i]));
        }
    }
    // Copies first and wipes second; the call keeps four empty strings.
    for (std::size_t i = 0; i < 4; ++i) {
        *fields[i] = *sources[i];
        wipe(*sources[i]);
    }
    return std::nullopt;
}

asio::awaitable<Outcome> account_create_command(Context& context, Call call) {
    auto account = std::make_shared<NewAccount>();
    if (auto bad = take_account(call, *account)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    if (!name_ok(account->name)) {
        co_return error_outcome(Error::Argument);
    }
    // Checks the three secret values and joins them in one step, before the change flag is taken
    // or a dialog can appear.
    auto input = create_input(account->password, account->secret, account->code);
    if (!input) {
        co_return error_outcome(Error::Argument);
    }
    // Shared, so that copies of the job refer to one buffer and the secrets are not duplicated
    // with it.
    auto held = std::make_shared<Wiped>(std::move(*input));
    wipe(*input);
    std::string name = account->name;
    // Drops the only reference, which wipes the separate password, secret and code now and not
    // after the dialog and the launcher run. The name has to be copied out before this.
    account.reset();
    auto changing = context.states->local_hub_changing;
    // Taken after the last argument check, because from here on the job has to give the flag back.
    // While it is held, the dialog's waiting time included, install, remove, start, stop and a
    // second create answer Busy.
    if (!take(changing)) {
        co_return error_outcome(Error::Busy);
    }
    auto replacements = context.states->replacements;
    auto job = [changing, replacements, name = std::move(name),
                held]() mutable -> std::expected<std::monostate, Error> {
        // First statement of the job, so each return below it, and an exception too, releases the
        // flag.
        Release release{changing};
        // Asked afresh inside the job, under the change flag, to decide between a first account,
        // which needs no question, and a replacement.
        auto existing = account_status();
        if (!existing) {
            return std::unexpected(existing.error());
        }
        {
            // Covers the look at the last refusal, the dialog and the note of a new refusal as one
            // step. The scope ends before the launcher runs, which does not need the lock.
            std::lock_guard guard(replacements->lock);
            if (*existing) {
                const auto now = std::chrono::steady_clock::now();
                // After a cancel, a call 59 seconds later gets Busy without a dialog; at 60
                // seconds the comparison no longer holds and the question is shown again. With no
                // earlier cancel the optional is empty and the test is skipped.
                if (replacements->declined && now - *replacements->declined < replacement_pause) {
                    return std::unexpected(Error::Busy);
                }
                if (!dialogs::confirm_replacement()) {
                    // The clock is read again because the dialog may have stood open for minutes;
                    // using the earlier reading would shorten the pause or use it up.
                    replacements->declined = std::chrono::steady_clock::now();
                    return std::unexpected(Error::Cancelled);
                }
            }
        }
        // The name travels as an argument, the secrets through standard input. A failed run is
        // reported as Refused, whose message tells the operator to check the code.
        auto output = run_account({"account", "create", name}, held->view(), Error::Refused);
        if (!output) {
            return std::unexpected(output.error());
        }
        return std::monostate{};
    };
    auto result = co_await blocking<std::monostate>(std::move(job));
    if (!result) {
        process_log::warn(
            target, fmt::format("the operator account was not made: {}", code(result.error())));
        co_return error_outcome(result.error());
    }
    process_log::info(target, "the operator account of the hub on this computer was made");
    co_return Outcome::of(nullptr);
}

// Three results: true for a saved copy, false when the operator cancelled, and an error otherwise.
// Cancelling is not logged.
asio::awaitable<Outcome> key_save_command(Context&, Call call) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    auto source = key_file();
    if (!source) {
        co_return error_outcome(source.error());
    }
    std::error_code ec;
    // Tested before the dialog, so the operator is not asked for a place when there is nothing to
    // copy. The error code form does not throw; a path that cannot be examined counts as no key.
    if (!std::filesystem::is_regular_file(*source, ec)) {
        co_return error_outcome(Error::NoKey);
    }
    auto job = [source = *source]() -> std::expected<bool, Error> {
        auto answer = dialogs::choose_key_destination();
        if (std::holds_alternative<dialogs::Cancelled>(answer)) {
            return false;
        }
        // The chosen place has no path in the file system, so there is nothing copy_key could be
        // given.
        if (std::holds_alternative<dialogs::NotLocal>(answer)) {
            return std::unexpected(Error::Destination);
        }
        if (auto failure = copy_key(source, std::get<std::filesystem::path>(answer))) {
            return std::unexpected(*failure);
        }
        return true;
    };
    auto result = co_await blocking<bool>(std::move(job));
    if (!result) {
        process_log::warn(target,
                          fmt::format("the hub's key was not saved: {}", code(result.error())));
        co_return error_outcome(result.error());
    }
    if (*result) {
        process_log::info(target, "a copy of the hub's key was saved");
    }
    co_return Outcome::of(*result);
}

}  // namespace

// Accepts 1 to 64 ASCII bytes: "ops-1" passes, "-ops" fails on its first character and "ops 1" on
// the blank. Being plain ASCII, the test does not depend on the locale.
bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > longest_name) {
        return false;
    }
    if (!ascii_letter(name.front()) && !ascii_digit(name.front())) {
        return false;
    }
    for (char c : name.substr(1)) {
        if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return true;
}

std::expected<std::string, Error> create_input(std::string_view password, std::string_view secret,
                                               std::string_view code) {
    // Line feeds separate the three values, so one inside the password would shift the secret and
    // the code by a line. The explicit length 3 is needed because the literal begins with a NUL
    // and would otherwise be taken as empty.
    if (password.empty() || password.size() > longest_password ||
        password.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
        return std::unexpected(Error::Argument);
    }
    if (secret.empty() || secret.size() > longest_secret) {
        return std::unexpected(Error::Argument);
    }
    for (char c : secret) {
        // The Base32 alphabet in either case, with the padding sign allowed at any position;
        // whether the secret decodes is not checked here.
        if (!ascii_letter(c) && !(c >= '2' && c <= '7') && c != '=') {
            return std::unexpected(Error::Argument);
        }
    }
    if (code.size() != code_length) {
        return std::unexpected(Error::Argument);
    }
    for (char c : code) {
        if (!ascii_digit(c)) {
            return std::unexpected(Error::Argument);
        }
    }
    std::string input;
    // Reserved in full so that the appends do not reallocate and leave part of the password in
    // freed memory. A 2-byte password, a 4-byte secret and a 6-digit code need 2 + 4 + 6 + 3 = 15
    // bytes, three of them line feeds.
    input.reserve(password.size() + secret.size() + code.size() + 3);
    input.append(password).append("\n").append(secret).append("\n").append(code).append("\n");
    return input;
}

std::expected<std::optional<Account>, Error> parse_account(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) {
        return std::unexpected(Error::Failed);
    }
    // JSON null is the launcher's way to say there is no account; it must be handled before the
    // object check, which would call it a failure.
    if (parsed->kind() == json::Kind::Null) {
        return std::optional<Account>();
    }
    const json::Object* o = parsed->if_object();
    const json::Value* name = o != nullptr ? o->find("name") : nullptr;
    const json::Value* totp = o != nullptr ? o->find("totp") : nullptr;
    // A reply that is not an object left both pointers null and fails here as well. if_bool is
    // tested as a pointer, so a totp of false is a valid answer.
    if (name == nullptr || !name->if_string() || totp == nullptr || !totp->if_bool()) {
        return std::unexpected(Error::Failed);
    }
    return std::optional<Account>(Account{*name->if_string(), *totp->if_bool()});
}

std::expected<NewTotp, Error> parse_new_totp(std::string_view bytes) {
    constexpr std::string_view scheme = "otpauth://totp/";
    auto parsed = json::parse(bytes);
    if (!parsed) {
        return std::unexpected(Error::Failed);
    }
    const json::Object* o = parsed->if_object();
    const json::Value* secret = o != nullptr ? o->find("secret") : nullptr;
    const json::Value* uri = o != nullptr ? o->find("uri") : nullptr;
    // An empty secret or a URI of another scheme is refused here, so neither is shown to the
    // operator as a new authenticator.
    if (secret == nullptr || !secret->if_string() || secret->if_string()->empty() ||
        uri == nullptr || !uri->if_string() || !uri->if_string()->starts_with(scheme)) {
        return std::unexpected(Error::Failed);
    }
    return NewTotp{*secret->if_string(), *uri->if_string()};
}

// Only builds the path; whether a key is there is for the caller to test.
std::expected<fs::path, Error> key_file() {
    auto folders = pelko::user_folders::of_this_user(pelko::user_folders::process_environment());
    if (!folders) {
        return std::unexpected(Error::NoHome);
    }
    return pelko::user_folders::application_data(*folders) / "hub" / "vault.key";
}

// Called from add_commands in local_hub.cpp, which declares it itself, so a change of signature
// has to be made in both places.
void add_account_commands(commands::Router& router) {
    router.add("local_hub_account", account_command);
    router.add("local_hub_totp_new", totp_new_command);
    router.add("local_hub_account_create", account_create_command);
    router.add("local_hub_key_save", key_save_command);
}

}  // namespace pelko_desktop::local_hub
