/*
 * Seeds rows through the owner login and gives the code under test a separate pool, opened from
 * the runtime URL. The constructor inserts the operator first, because the tokens written by
 * builder() and the releases written by release() carry its id. The seeding helpers return ids as
 * plain text, which goes straight into further SQL here, while id_of() turns it into a typed id
 * for calls into the store.
 */
#pragma once

// A migrated database with what the build store's tests arrange in it: the
// operator, builder tokens with their builders, releases and jobs, written
// as the owner, and the runtime login's pool for the code under test.

#include <functional>
#include <stdexcept>
#include <string>

#include "fleet/builds/model.hpp"
#include "pg/pool.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::builds::test {

namespace asio = boost::asio;
using test_support::Login;

// One fixed id, so the constructor's row and the later rows that name the operator agree without a
// lookup.
inline constexpr const char* kOperator = "00000000-0000-4000-8000-000000000001";

class BuildsDatabase {
  public:
    BuildsDatabase() {
        sql("insert into access.operators (id, username, password_hash, created_at) values ('" +
            std::string(kOperator) + "', 'op', 'x', now())");
    }

    void sql(const std::string& text) const { db_.run_sql(Login::Owner, text); }
    std::string text(const std::string& query) const { return db_.query_text(Login::Owner, query); }

    // A builder with its own token; its id.
    std::string builder(const std::string& name, const std::string& os = "linux",
                        const std::string& arch = "x86_64",
                        const std::string& addr = "100.64.0.7") const {
        // Both ids are drawn before the inserts, since the token's id is written twice: as the
        // token's key and as the builder's token_id.
        const std::string token = text("select gen_random_uuid()::text");
        const std::string id = text("select gen_random_uuid()::text");
        // The hash is taken from a fresh random UUID that is not kept, so builders get distinct
        // hashes and a test has no token text to log in with.
        sql("insert into access.api_tokens (id, operator_id, token_hash, scope, kind, expires_at, "
            "created_at) values ('" +
            token + "', '" + kOperator +
            "', sha256(gen_random_uuid()::text::bytea), 'builder', 'builder', now() + interval "
            "'180 days', now())");
        // clock_timestamp() reads the clock at the call, whereas now() stays at the start of the
        // transaction.
        sql("insert into builds.builders (id, name, os, arch, client_addr, token_id, enrolled_at) "
            "values ('" +
            id + "', '" + name + "', '" + os + "', '" + arch + "', '" + addr + "', '" + token +
            "', clock_timestamp())");
        return id;
    }

    // A release of the version with a queued job per target; the release's id.
    std::string release(const std::string& version, std::initializer_list<const char*> targets,
                        const std::string& commit = std::string(40, 'c')) const {
        const std::string id = text("select gen_random_uuid()::text");
        sql("insert into builds.releases (id, version, commit_sha, created_by, created_by_name, "
            "created_at) values ('" +
            id + "', '" + version + "', '" + commit + "', '" + kOperator + "', 'op', now())");
        // An empty list leaves a release without jobs. The three times of a job come from now() in
        // one statement, so they are equal.
        for (const char* target : targets) {
            sql("insert into builds.jobs (id, release_id, target, version, state, created_at, "
                "queued_at, state_changed_at) values (gen_random_uuid(), '" +
                id + "', '" + target + "', '" + version + "', 'queued', now(), now(), now())");
        }
        return id;
    }

    // The job of the release and target.
    std::string job(const std::string& release, const std::string& target) const {
        return text("select id::text from builds.jobs where release_id = '" + release +
                    "' and target = '" + target + "'");
    }

    // The lambda holds url and body by reference, so run_async must finish it before this returns.
    // A failed connection throws with the pool's own description, and the body never starts.
    void run(std::function<asio::awaitable<void>(pg::Pool)> body) const {
        const std::string url = db_.runtime_url();
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, url);
            if (!pool) {
                throw std::runtime_error(pg::describe(pool.error()));
            }
            co_await body(*pool);
        });
    }

    const test_support::MigratedDatabase& database() const { return db_; }

  private:
    test_support::MigratedDatabase db_;
};

template <class Tag>
ids::Id<Tag> id_of(const std::string& text) {
    // The parse result is dereferenced unchecked, so the text must be a well-formed id.
    return *ids::Id<Tag>::parse(text);
}

}  // namespace hub::fleet::builds::test
