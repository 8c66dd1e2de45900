/*
 * Drives the builder API through the hub's GraphQL endpoint the way a build computer would, and
 * writes the builder, release and job rows such tests start from. A builder comes from `enrol` or
 * `from_enrolment`, and its mutations then go through `hub_` with the headers `headers()` builds
 * from its token and address. `run_job` chains those calls in order: claim, two state reports,
 * upload addresses, one PUT per file, hand-over. Answers are read through `data_of` and
 * `first_error`, so a refused call becomes text in `JobRun` instead of an exception, whereas a
 * failed insert throws. The hub is held by plain pointer and must outlive the builder.
 */
#include "support/scripted_builder.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fleet/builds/publishing/sigv4.hpp"
#include "fleet/events/ids.hpp"
#include "pg/types.hpp"
#include "runtime/blocking.hpp"

namespace hub::test_support {

namespace {

namespace json = boost::json;

// A braced list of literals in a coroutine's range-for trips GCC 12.
constexpr std::array<const char*, 2> kOnward = {"BUILDING", "UPLOADING"};

// Changes ASCII a to z only, whatever the locale; digits and underscores pass through, so "x86_64"
// becomes "X86_64".
std::string upper(std::string text) {
    for (char& c : text) {
        // The arithmetic promotes to int, hence the cast back to char.
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return text;
}

// Wraps the word in single quotes so that the shell takes it literally, spaces, `$` and `&`
// included. A single quote can't stand inside such quotes, so each one closes them, adds an
// escaped quote and reopens them: it's becomes 'it'\''s'. An empty word gives '', still one
// argument.
std::string shell_word(const std::string& word) {
    std::string out = "'";
    for (const char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The first error's message and code of an answer, for a failure reason.
std::string first_error(const Answer& answer) {
    // `if_contains` gives null for a missing key where `at` would throw, so an answer without
    // errors, or one that is no JSON object, yields an empty string.
    const json::value* errors =
        answer.json.is_object() ? answer.json.as_object().if_contains("errors") : nullptr;
    if (errors == nullptr || !errors->is_array() || errors->as_array().empty()) {
        return {};
    }
    // From here the shape is taken for granted: an entry that is no object or has no string
    // `message` throws.
    const json::object& e = errors->as_array().at(0).as_object();
    return std::string(e.at("message").as_string());
}

// The field's value in `data`, or null.
const json::value& data_of(const Answer& answer, std::string_view field) {
    // Static because the function returns a reference: the null must outlive the call. The other
    // return points into `answer`, so callers keep the answer in a named variable for as long as
    // they read the result.
    static const json::value none;
    if (!answer.json.is_object()) {
        return none;
    }
    const json::value* data = answer.json.as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) {
        return none;
    }
    const json::value* value = data->as_object().if_contains(field);
    // A missing field and a field that is null look the same to the caller, which suits GraphQL,
    // where a failed nullable field comes back as null beside `errors`.
    return value == nullptr ? none : *value;
}

}  // namespace

// The settings carry the paths of the two credential files, not the keys themselves. When the
// bucket does not open, the reason is dropped and the caller sees only null.
fleet::builds::publishing::SharedBucket stand_in_bucket(const pelko::testing::S3StandIn& standin) {
    config::ReleaseSettings s;
    s.endpoint = standin.endpoint();
    s.bucket = "pelko-releases";
    s.public_base = "https://releases.example";
    s.access_key_id_file = standin.access_key_id_file();
    s.secret_access_key_file = standin.secret_file();
    auto bucket = fleet::builds::publishing::Bucket::open(s);
    if (!bucket) {
        return nullptr;
    }
    return std::make_shared<const fleet::builds::publishing::Bucket>(std::move(*bucket));
}

asio::awaitable<ScriptedBuilder> ScriptedBuilder::enrol(GraphqlHub& hub, std::string name,
                                                        std::string os, std::string arch,
                                                        std::string address) {
    const TokenRequest request(fleet::access::AccessKind::Builder,
                               fleet::access::AccessScope::Builder, std::chrono::hours(24 * 180));
    // The token is issued before the row is written because the row stores the token's id.
    auto issued = co_await hub.issue(request);
    ScriptedBuilder b;
    b.hub_ = &hub;
    b.id_ = fleet::events::new_uuid_v7().to_string();
    b.token_ = issued.text;
    b.os_ = std::move(os);
    b.arch_ = std::move(arch);
    b.address_ = std::move(address);
    // PostgreSQL keeps microseconds, so the clock's time is cut to that precision; `floor` never
    // moves it past the clock's now.
    const pg::Timestamp now = std::chrono::floor<std::chrono::microseconds>(hub.clock().now());
    const std::string token_id = issued.id.to_string();
    auto written = co_await hub.pool().execute(
        "INSERT INTO builds.builders (id, name, os, arch, client_addr, token_id, enrolled_at) "
        "VALUES ($1::uuid, $2, $3, $4, $5::inet, $6::uuid, $7)",
        b.id_, name, b.os_, b.arch_, b.address_, token_id, now);
    if (!written) {
        throw std::runtime_error("the builder row was not written: " +
                                 pg::describe(written.error()));
    }
    co_return b;
}

// Writes nothing to the database: the row and token must already exist for the hub to accept the
// calls. The platform is kept as given and upper-cased only when `os()` or `arch()` is asked.
ScriptedBuilder ScriptedBuilder::from_enrolment(GraphqlHub& hub, std::string id, std::string token,
                                                std::string os, std::string arch,
                                                std::string address) {
    ScriptedBuilder b;
    b.hub_ = &hub;
    b.id_ = std::move(id);
    b.token_ = std::move(token);
    b.os_ = std::move(os);
    b.arch_ = std::move(arch);
    b.address_ = std::move(address);
    return b;
}

std::string ScriptedBuilder::os() const {
    return upper(os_);
}

std::string ScriptedBuilder::arch() const {
    return upper(arch_);
}

Headers ScriptedBuilder::headers() const {
    Headers h("Bearer " + token_);
    // Throws when the stored address is not a valid IP address.
    h.client = asio::ip::make_address(address_);
    return h;
}

asio::awaitable<Answer> ScriptedBuilder::claim(
    std::optional<std::pair<std::string, std::string>> platform) const {
    // `this->` is needed because the bindings being declared hide the methods of the same names. A
    // platform passed in is sent unchanged, without upper-casing, so a test can send words the API
    // does not know.
    const auto [os, arch] = platform.value_or(std::pair{this->os(), this->arch()});
    json::object variables{{"platform", json::object{{"os", os}, {"arch", arch}}}};
    co_return co_await hub_->post(
        std::string(
            "mutation ($platform: BuilderPlatformInput!) { claimBuildJob(platform: $platform) "
            "{ id target version commit state } }"),
        std::move(variables), headers());
}

asio::awaitable<Answer> ScriptedBuilder::report(std::string job, std::optional<std::string> state,
                                                std::vector<std::string> lines,
                                                std::optional<std::string> reason) const {
    json::array list;
    for (std::string& l : lines) {
        list.emplace_back(l);
    }
    json::object variables{{"id", job}, {"logLines", std::move(list)}};
    // Without a state the variable goes out as an explicit null, which makes a report of log lines
    // alone possible; `failureReason` works the same way.
    variables["state"] = state ? json::value(*state) : json::value(nullptr);
    variables["failureReason"] = reason ? json::value(*reason) : json::value(nullptr);
    co_return co_await hub_->post(
        std::string(
            "mutation ($id: ID!, $state: BuildJobState, $logLines: [String!]!, $failureReason: "
            "String) { reportBuildJob(id: $id, state: $state, logLines: $logLines, failureReason: "
            "$failureReason) { id state leaseEndsAt } }"),
        std::move(variables), headers());
}

asio::awaitable<Answer> ScriptedBuilder::upload_urls(std::string job,
                                                     boost::json::value files) const {
    json::object variables{{"id", job}, {"files", std::move(files)}};
    co_return co_await hub_->post(
        std::string(
            "mutation ($id: ID!, $files: [BuildFileInput!]!) { buildUploadUrls(id: $id, files: "
            "$files) { name url headers { name value } expiresAt } }"),
        std::move(variables), headers());
}

asio::awaitable<Answer> ScriptedBuilder::report_uploaded(std::string job, boost::json::value files,
                                                         std::string feed) const {
    // `feed` travels as a string holding JSON text, not as a nested object.
    json::object variables{{"id", job}, {"files", std::move(files)}, {"feed", feed}};
    co_return co_await hub_->post(
        std::string(
            "mutation ($id: ID!, $files: [BuildFileInput!]!, $feed: String!) { "
            "reportBuildUploaded(id: $id, files: $files, feed: $feed) { id state leaseEndsAt } }"),
        std::move(variables), headers());
}

asio::awaitable<int> ScriptedBuilder::put(std::string url,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::string body) {
    // The lambda owns its URL, headers and body because it runs on another thread, apart from the
    // coroutine's own parameters.
    auto send = [url = std::move(url), headers = std::move(headers),
                 body = std::move(body)]() -> int {
        std::string file = (std::filesystem::temp_directory_path() / "pelko-put-XXXXXX").string();
        // `mkstemp` replaces the six X's in place, so `file` holds the real name afterwards. The
        // descriptor is closed at once, since the body is written by name.
        const int fd = ::mkstemp(file.data());
        if (fd < 0) {
            return 0;
        }
        ::close(fd);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before curl reads the file. Binary mode and `--data-binary` keep the bytes as they are,
        // newlines included.
        std::ofstream(file, std::ios::binary) << body;
        // -k: the stand-in's own certificate; curl replaces its own
        // Content-Length and Content-Type with the ones given.
        std::string command =
            "curl -s -k -o /dev/null -w '%{http_code}' -X PUT --data-binary @" + shell_word(file);
        for (const auto& [name, value] : headers) {
            command += " -H " + shell_word(name + ": " + value);
        }
        command += " " + shell_word(url);
        // The response body goes to /dev/null, so curl's output is the status alone, such as
        // "200".
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[64];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                out.append(buffer, n);
            }
            ::pclose(pipe);
        }
        std::filesystem::remove(file);
        // curl prints 000 when it got no response, which parses to 0; empty output makes `stoi`
        // throw and ends as 0 too.
        try {
            return std::stoi(out);
        } catch (...) {
            return 0;
        }
    };
    auto status = runtime::blocking(std::move(send));
    co_return co_await std::move(status);
}

json::value ScriptedBuilder::file_inputs(const std::vector<ScriptedFile>& files) {
    json::array out;
    for (const ScriptedFile& f : files) {
        // The size is cast to a signed integer before it enters the JSON. For the content "sums\n"
        // it is 5, the newline counted.
        out.push_back(
            json::object{{"name", f.name},
                         {"sha256", fleet::builds::publishing::sigv4::sha256_hex(f.content)},
                         {"size", static_cast<std::int64_t>(f.content.size())}});
    }
    return out;
}

asio::awaitable<JobRun> ScriptedBuilder::run_job(std::vector<ScriptedFile> files,
                                                 std::string feed) const {
    JobRun run;
    auto claimed = co_await claim();
    const json::value& job = data_of(claimed, "claimBuildJob");
    // With no job object the run ends with an empty `job`; `failure` is empty as well if the
    // answer held no errors.
    if (!job.is_object()) {
        run.failure = first_error(claimed);
        co_return run;
    }
    run.job = std::string(job.at("id").as_string());
    for (const char* state : kOnward) {
        std::vector<std::string> lines{fmt::format("entering {}", state)};
        auto reported = co_await report(run.job, std::string(state), std::move(lines));
        if (data_of(reported, "reportBuildJob").is_null()) {
            run.failure = first_error(reported);
            co_return run;
        }
        // Set only once the hub has accepted the report, so after a refusal `run.state` still
        // names the last accepted state: BUILDING when UPLOADING was refused.
        run.state = state;
    }
    // One list serves both the address request and the hand-over, so the two calls name the same
    // files with the same hashes and sizes.
    const json::value inputs = file_inputs(files);
    auto urls = co_await upload_urls(run.job, inputs);
    const json::value& granted = data_of(urls, "buildUploadUrls");
    if (!granted.is_array()) {
        run.failure = first_error(urls);
        co_return run;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Addresses are matched to files by position, not by name: entry i of the answer belongs
        // to `files[i]`. Fewer entries than files makes `at` throw.
        const json::object& u = granted.as_array().at(i).as_object();
        std::vector<std::pair<std::string, std::string>> headers;
        for (const json::value& h : u.at("headers").as_array()) {
            headers.emplace_back(std::string(h.at("name").as_string()),
                                 std::string(h.at("value").as_string()));
        }
        const std::string url(u.at("url").as_string());
        const int status = co_await put(url, std::move(headers), files[i].content);
        // Only 200 counts as stored; any other status, 204 or the 0 of a failed request included,
        // ends the job and leaves the remaining files unsent.
        if (status != 200) {
            const std::string reason =
                fmt::format("the upload of {} got {}", files[i].name, status);
            std::vector<std::string> lines{reason};
            auto failed = co_await report(run.job, std::string("FAILED"), std::move(lines), reason);
            const json::value& answer = data_of(failed, "reportBuildJob");
            // The state comes from the hub's answer to the FAILED report, and is empty if that
            // report was itself refused. `failure` keeps the upload's reason either way.
            run.state = answer.is_object() ? std::string(answer.at("state").as_string()) : "";
            run.failure = reason;
            co_return run;
        }
    }
    auto uploaded = co_await report_uploaded(run.job, inputs, std::move(feed));
    const json::value& answer = data_of(uploaded, "reportBuildUploaded");
    // A refused hand-over leaves `state` at UPLOADING, so `failure` is what tells it from a
    // hand-over that was accepted.
    if (!answer.is_object()) {
        run.failure = first_error(uploaded);
        co_return run;
    }
    run.state = std::string(answer.at("state").as_string());
    co_return run;
}

asio::awaitable<std::string> queued_release(GraphqlHub& hub, std::string version,
                                            std::string targets) {
    const std::string release = fleet::events::new_uuid_v7().to_string();
    const pg::Timestamp now = std::chrono::floor<std::chrono::microseconds>(hub.clock().now());
    const std::string op = hub.operator_id().to_string();
    // The release goes in before its jobs, which carry its id. The commit is 40 times the hex
    // digit c, the length of a full SHA-1.
    auto written = co_await hub.pool().execute(
        "INSERT INTO builds.releases (id, version, commit_sha, created_by, created_by_name, "
        "created_at) VALUES ($1::uuid, $2, $3, $4::uuid, 'alice', $5)",
        release, version, std::string(40, 'c'), op, now);
    if (!written) {
        throw std::runtime_error("the release was not written: " + pg::describe(written.error()));
    }
    std::vector<std::string> words;
    // Splits at commas. For "a,b" the first pass takes "a" and moves `at` to 2; the second finds
    // no comma, uses the size 3 as the end, takes "b" and sets `at` to 4, which stops the loop.
    // Because of `<=`, an empty string gives one empty word, and so does the end of a string with
    // a trailing comma.
    for (std::size_t at = 0; at <= targets.size();) {
        const std::size_t comma = std::min(targets.find(',', at), targets.size());
        words.push_back(targets.substr(at, comma - at));
        at = comma + 1;
    }
    for (const std::string& target : words) {
        const std::string job = fleet::events::new_uuid_v7().to_string();
        // `$5` fills all three times, so a new job was created, queued and last changed at the
        // same moment as its release. Each insert is a statement of its own: if one throws, the
        // rows before it are already written.
        auto job_written = co_await hub.pool().execute(
            "INSERT INTO builds.jobs (id, release_id, target, version, state, created_at, "
            "queued_at, state_changed_at) VALUES ($1::uuid, $2::uuid, $3, $4, 'queued', $5, $5, "
            "$5)",
            job, release, target, version, now);
        if (!job_written) {
            throw std::runtime_error("the job was not written: " +
                                     pg::describe(job_written.error()));
        }
    }
    co_return release;
}

}  // namespace hub::test_support
