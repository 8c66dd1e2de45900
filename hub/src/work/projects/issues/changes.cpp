/*
 * Resolves three GraphQL mutations that change issues on GitHub, and registers them with the types
 * they use. Each resolver keeps one order: read the arguments, check the caller's rights, check
 * the values, reach the repository, make the change, read the result back. A failure at any step
 * returns its error at once, so no change is sent until the steps before it have passed. The
 * argument readers do not fail; they turn absent or mistyped values into empty ones and leave the
 * refusal to later steps. Closing or opening also reads the issue first and sends nothing when it
 * is already as asked.
 */
#include "work/projects/issues/changes.hpp"

#include <boost/json/value.hpp>
#include <utility>
#include <variant>

#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "provider_github/live/issues.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/change.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/fields.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/issues/back.hpp"

namespace hub::work::projects::issues::changes {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace live = provider_github::live;
namespace parts = source_exchange::parts;
namespace kinds = source_exchange::change;
using api_errors::FieldError;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

// These texts only describe the limits. The title, body and labels are checked by the `parts`
// parsers, so a limit changed there has to be changed by hand here and in the descriptions given
// to the schema below.
constexpr std::string_view title_rule = "Give a title of 1 to 256 characters on one line.";
constexpr std::string_view body_rule =
    "Give 1 to 65,536 characters with no NUL or control character but tab and line breaks.";
constexpr std::string_view labels_rule =
    "Give at most 20 labels, each 1 to 50 characters on one line.";
constexpr std::string_view number_rule = "Give a number of 1 or more.";
constexpr std::string_view reason_rule = "Give a reason only to close an issue.";
constexpr std::string_view pull_request_number = "This number is a pull request, not an issue.";

// An explicit JSON null counts as not given, so callers need a single null test for both cases.
const json::value* given(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    return v == nullptr || v->is_null() ? nullptr : v;
}

const json::value* given(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = c.arg(name);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// A missing value and one that is not a string both become an empty string, so the checks that
// follow see them as an empty text.
std::string text_of(const json::value* v) {
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// 0 stands for a number that is absent or not an integer. It is below the least allowed value of
// 1, so `both` and `state` refuse it with the ordinary number fault. The narrowing cast counts on
// the value fitting 32 bits, as a GraphQL Int does.
std::int32_t number_arg(const gql::ResolveContext& c) {
    const json::value* v = given(c, "number");
    return v != nullptr && v->is_int64() ? static_cast<std::int32_t>(v->get_int64()) : 0;
}

NewIssueInput input_of(const gql::ResolveContext& c) {
    NewIssueInput in;
    const json::value* v = given(c, "input");
    if (v == nullptr || !v->is_object()) {
        return in;
    }
    const json::object& o = v->get_object();
    in.repository = text_of(given(o, "repository"));
    in.title = text_of(given(o, "title"));
    // The body stays unset when it is not given; `new_issue` later treats unset and empty alike.
    if (const json::value* body = given(o, "body"); body != nullptr && body->is_string()) {
        in.body = std::string(body->get_string());
    }
    // A lone string is taken as a list of one, in line with GraphQL's input coercion for lists. An
    // entry that is not a string becomes an empty label and stays in the list, so it is judged
    // with the others and not silently dropped.
    if (const json::value* labels = given(o, "labels"); labels != nullptr) {
        std::vector<std::string> list;
        if (labels->is_array()) {
            for (const auto& l : labels->get_array()) {
                list.push_back(text_of(&l));
            }
        } else if (labels->is_string()) {
            list.push_back(std::string(labels->get_string()));
        }
        in.labels = std::move(list);
    }
    return in;
}

// Any string but COMPLETED is read as not planned, so this relies on the argument's enum type to
// keep other values out. A value added to that enum needs its own case here.
std::optional<views::IssueCloseReason> reason_arg(const gql::ResolveContext& c) {
    const json::value* v = given(c, "reason");
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return v->get_string() == "COMPLETED" ? views::IssueCloseReason::Completed
                                          : views::IssueCloseReason::NotPlanned;
}

// Drops whatever the verdict holds on success: the resolvers only need to know whether to go on.
api_errors::Result<void> rights(const gql::ResolveContext& c) {
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        return std::unexpected(allowed.error());
    }
    return {};
}

// The target and its name as GitHub takes it.
struct Named {
    // Kept beside the name because the target is still needed for the change and the read back
    // after the name has been moved into the change.
    forge::Target target;
    parts::RepositoryName name;
};

// Joins the two ways a repository can be refused: the forge layer does not give a target, or the
// target's full name does not parse as a GitHub name. Either one ends the resolver before a change
// is built.
asio::awaitable<api_errors::Result<Named>> reached(const gql::ResolveContext& c,
                                                   std::string repository) {
    auto target = co_await forge::target(c, std::move(repository));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto name = named(*target);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    co_return Named{std::move(*target), std::move(*name)};
}

// The input is read before the rights check but judged after it, so a caller without rights gets
// the rights error and learns nothing about the values.
asio::awaitable<Resolved> create_issue(const gql::ResolveContext& c) {
    const NewIssueInput input = input_of(c);
    if (auto allowed = rights(c); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto checked = new_issue(input);
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto at = co_await reached(c, input.repository);
    if (!at) {
        co_return std::unexpected(std::move(at.error()));
    }
    source_exchange::Change change{
        kinds::CreateIssue{std::move(at->name), std::move(checked->title),
                           std::move(checked->labels), std::move(checked->body)}};
    auto receipt =
        co_await forge::change::make(c, at->target, std::move(change), forge::failure::Noun::Issue);
    if (!receipt) {
        co_return std::unexpected(std::move(receipt.error()));
    }
    // Only `Created` carries the number needed to find the new issue. The change has gone through
    // `make` by now, so any other receipt answers with the unread error, which tells the caller
    // that the issue may be there.
    const auto* created = std::get_if<kinds::settled::Created>(&*receipt);
    if (created == nullptr) {
        co_return std::unexpected(forge::failure::unread());
    }
    auto view = co_await back::issue(c, std::move(at->target), created->number);
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    co_return views::output(std::move(*view));
}

asio::awaitable<Resolved> add_issue_comment(const gql::ResolveContext& c) {
    const std::string repository = text_of(given(c, "repository"));
    const std::int32_t number = number_arg(c);
    // A missing body becomes an empty one here and is then refused by `both`, as a comment needs
    // text.
    const std::string body = text_of(given(c, "body"));
    if (auto allowed = rights(c); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto checked = both(number, body);
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto at = co_await reached(c, repository);
    if (!at) {
        co_return std::unexpected(std::move(at.error()));
    }
    const parts::Number on = checked->first;
    source_exchange::Change change{
        kinds::AddIssueComment{std::move(at->name), on, std::move(checked->second)}};
    auto receipt = co_await forge::change::make(c, at->target, std::move(change),
                                                forge::failure::Noun::IssueOrPullRequest);
    if (!receipt) {
        co_return std::unexpected(std::move(receipt.error()));
    }
    const auto* created = std::get_if<kinds::settled::Created>(&*receipt);
    if (created == nullptr) {
        co_return std::unexpected(forge::failure::unread());
    }
    // Two different numbers go in: `on` is the issue or pull request, and the receipt's number is
    // the id of the new comment. Swapping them would search the wrong issue for the wrong comment.
    auto view = co_await back::comment(c, std::move(at->target), on.value, created->number);
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    co_return views::output(std::move(*view));
}

// Unlike the other two resolvers, this one asks GitHub for the issue before changing it. That read
// separates a missing issue, a pull request and an issue already in the state asked, and each of
// these ends the call with no change made.
asio::awaitable<Resolved> set_issue_open(const gql::ResolveContext& c) {
    const std::string repository = text_of(given(c, "repository"));
    const std::int32_t number = number_arg(c);
    const json::value* open_value = given(c, "open");
    // An absent value or one that is not a boolean would count as false, which is a request to
    // close. The argument is declared `Boolean!`, so that fallback should not be loosened without
    // a check of its own.
    const bool open = open_value != nullptr && open_value->is_bool() && open_value->get_bool();
    const std::optional<views::IssueCloseReason> reason = reason_arg(c);
    if (auto allowed = rights(c); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto checked = state(number, open, reason);
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto at = co_await reached(c, repository);
    if (!at) {
        co_return std::unexpected(std::move(at.error()));
    }
    const parts::Number on = checked->first;
    const source_exchange::IssueState asked = checked->second;
    // Read once, never from a held reply, to know what is there now.
    const std::string page = back::repository_page(c, at->target);
    auto request = live::issues::one_request(at->target.full_name, on.value);
    forge::ReplyRules never;
    auto outcome = co_await forge::read(std::move(never), std::move(request), c, at->target);
    // The cases stay apart here, unlike in `back::one`: no change has been made yet, so a failed
    // read can return its own error, and an empty outcome is reported as a missing issue.
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("issue"));
    }
    // GitHub's issues endpoint also answers for pull requests, so a reply alone does not prove the
    // number is an issue. The raw body is tested before it is parsed as an issue and before a
    // change is built, or the change could be aimed at a pull request.
    if ((*outcome)->body && views::is_pull_request((*outcome)->body->text())) {
        co_return std::unexpected(
            api_errors::invalid({FieldError::make("number", pull_request_number)}));
    }
    auto read = forge::parsed(**outcome, live::issues::one_parse);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    views::IssueView now = views::issue(std::move(*read), at->target.repository, page);
    // Answers from the read just made, so no change is sent and no second read is needed.
    if (already(now, asked)) {
        co_return views::output(std::move(now));
    }
    source_exchange::Change change{kinds::SetIssueOpen{std::move(at->name), on, asked}};
    auto receipt =
        co_await forge::change::make(c, at->target, std::move(change), forge::failure::Noun::Issue);
    if (!receipt) {
        co_return std::unexpected(std::move(receipt.error()));
    }
    // The receipt's content is not looked at, because the issue's number is already known from the
    // arguments.
    auto view = co_await back::issue(c, std::move(at->target), on.value);
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    co_return views::output(std::move(*view));
}

using forge::fields::argument;
using forge::fields::input_field;

// The required marks match `input_of`: repository and title are plain strings there, while body
// and labels are optionals that stay unset when left out.
void register_input(gql::SchemaBuilder& builder) {
    gql::Type input = gql::input_type(
        "NewIssueInput", "",
        {input_field("repository", "ID!"), input_field("title", "String!", "1 to 256 characters."),
         input_field("body", "String", "At most 65,536 characters."),
         input_field("labels", "[String!]", "At most 20, each 1 to 50 characters.")});
    input.origin = std::type_index(typeid(NewIssueInput));
    builder.add(std::move(input));
}

}  // namespace

// Faults are gathered so that the caller sees them together. The parsed parts are dereferenced
// only after the test for faults, when each parse is known to have passed.
api_errors::Result<NewIssue> new_issue(const NewIssueInput& input) {
    std::vector<FieldError> faults;
    auto title = parts::Title::parse(input.title);
    if (!title) {
        faults.push_back(FieldError::make("title", title_rule));
    }
    std::optional<parts::Text> body;
    // An empty body skips the text check, which would refuse it, and the issue is made without
    // one.
    if (input.body && !input.body->empty()) {
        auto text = parts::Text::parse(*input.body);
        if (!text) {
            faults.push_back(FieldError::make("body", body_rule));
        } else {
            body = std::move(*text);
        }
    }
    // Labels that were not given go through the same check as an empty list.
    auto labels = parts::labels_of(input.labels.value_or(std::vector<std::string>{}));
    if (!labels) {
        faults.push_back(FieldError::make("labels", labels_rule));
    }
    if (!faults.empty()) {
        return std::unexpected(api_errors::invalid(faults));
    }
    return NewIssue{std::move(*title), std::move(body), std::move(*labels)};
}

api_errors::Result<std::pair<parts::Number, parts::Text>> both(std::int32_t number,
                                                               const std::string& body) {
    std::vector<FieldError> faults;
    if (number < 1) {
        faults.push_back(FieldError::make("number", number_rule));
    }
    auto text = parts::Text::parse(body);
    if (!text) {
        faults.push_back(FieldError::make("body", body_rule));
    }
    if (!faults.empty()) {
        return std::unexpected(api_errors::invalid(faults));
    }
    // The cast to unsigned depends on the test above: without it, -1 would become
    // 18446744073709551615.
    return std::pair{parts::Number{static_cast<std::uint64_t>(number)}, std::move(*text)};
}

api_errors::Result<std::pair<parts::Number, source_exchange::IssueState>> state(
    std::int32_t number, bool open, std::optional<views::IssueCloseReason> reason) {
    std::vector<FieldError> faults;
    if (number < 1) {
        faults.push_back(FieldError::make("number", number_rule));
    }
    // Tested even when the number is already at fault, so number 0 with open true and a reason
    // gives two faults in one error.
    if (open && reason) {
        faults.push_back(FieldError::make("reason", reason_rule));
    }
    if (!faults.empty()) {
        return std::unexpected(api_errors::invalid(faults));
    }
    // Closing with no reason asks for plain `Closed`; with `Completed` it asks for
    // `ClosedCompleted`, and with the other reason for `ClosedNotPlanned`. The reason is
    // dereferenced only once it is known to be there.
    source_exchange::IssueState asked = source_exchange::IssueState::Open;
    if (!open) {
        asked = !reason ? source_exchange::IssueState::Closed
                : *reason == views::IssueCloseReason::Completed
                    ? source_exchange::IssueState::ClosedCompleted
                    : source_exchange::IssueState::ClosedNotPlanned;
    }
    return std::pair{parts::Number{static_cast<std::uint64_t>(number)}, asked};
}

api_errors::Result<parts::RepositoryName> named(const forge::Target& target) {
    auto name = parts::RepositoryName::parse(target.full_name);
    if (!name) {
        return std::unexpected(forge::failure::unnamed());
    }
    return std::move(*name);
}

// Plain `Closed` is met by a closed issue whatever its reason. With a reason both must match, so
// an issue closed as completed but asked for as not planned is not yet so, and the change is sent.
bool already(const views::IssueView& issue, source_exchange::IssueState asked) {
    switch (asked) {
        case source_exchange::IssueState::Open:
            return issue.open;
        case source_exchange::IssueState::Closed:
            return !issue.open;
        case source_exchange::IssueState::ClosedCompleted:
            return !issue.open && issue.close_reason == views::IssueCloseReason::Completed;
        case source_exchange::IssueState::ClosedNotPlanned:
            return !issue.open && issue.close_reason == views::IssueCloseReason::NotPlanned;
    }
    // Reached only when `asked` is none of the cases above; false then lets the caller go on to
    // make the change.
    return false;
}

// The types are registered first because the fields below are built from the references this
// returns. Each field gets its arguments and resolver before it is moved into the list.
void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_input(builder);
    const gql::TypeRef issue = views::register_issue(builder);
    const gql::TypeRef comment = views::register_comment(builder);
    const gql::TypeRef reason = views::register_close_reason(builder);

    gql::Field create = gql::field("createIssue", issue,
                                   "Makes an issue on GitHub. Not repeated by the hub: after "
                                   "UNAVAILABLE the issue may exist. Writes an audit entry.");
    create.args = {argument("input", "NewIssueInput!")};
    create.resolve_async = create_issue;
    fields.push_back(std::move(create));

    gql::Field add = gql::field("addIssueComment", comment,
                                "number is an issue or a pull request. body is 1 to 65,536 "
                                "characters. Not repeated by the hub. Writes an audit entry.");
    add.args = {argument("repository", "ID!"), argument("number", "Int!"),
                argument("body", "String!")};
    add.resolve_async = add_issue_comment;
    fields.push_back(std::move(add));

    gql::Field set = gql::field("setIssueOpen", issue,
                                "Closes or opens an issue. reason only with open false. No change "
                                "when it is already so. VALIDATION when the number is a pull "
                                "request. Writes an audit entry.");
    // The reason is given by its bare type name, with no `!`, so it may be left out; the other
    // three are required.
    set.args = {argument("repository", "ID!"), argument("number", "Int!"),
                argument("open", "Boolean!"), argument("reason", reason.name)};
    set.resolve_async = set_issue_open;
    fields.push_back(std::move(set));
}

}  // namespace hub::work::projects::issues::changes
