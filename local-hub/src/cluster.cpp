// initdb, the server's command line, and the roles and URL files.

#include "cluster.hpp"

#include <libpq-fe.h>
#include <openssl/rand.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace pelko::local_hub {

namespace {

constexpr auto initdb_limit = std::chrono::minutes(5);
constexpr auto version_limit = std::chrono::seconds(30);

// A password of URL-safe letters and digits, from 24 random bytes.
Result<std::string> new_password() {
    unsigned char bytes[24];
    // RAND_bytes returns 1 on success only; after anything else the buffer must not be used for a
    // password.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return fail("the system gave no random numbers");
    }
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string password;
    for (unsigned char b : bytes) {
        password += alphabet[b % 62];
        password += alphabet[(b / 62) % 62];
    }
    return password;
}

// Makes a folder's path fit for a URL's query. Slashes stay as they are, and other bytes outside
// the unreserved set become "%" and two hex digits: a space gives %20. The loop variable is
// unsigned, so a byte above 127 also gives just two digits, which with the "%" and the closing
// zero fill hex exactly.
std::string percent_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The part after "@" is left empty and the socket folder goes into the host parameter, as a path
// with slashes cannot stand in the host's place. User and password go in unescaped: the users are
// fixed names and new_password yields letters and digits only. The text holds the password, so the
// caller wipes it.
std::string url_of(const HubFolder& folder, const std::string& user, const std::string& password) {
    return "postgresql://" + user + ":" + password +
           "@/pelko?host=" + percent_encoded(folder.socket_folder.string()) +
           "&port=" + std::to_string(database_port) + "\n";
}

// libpq wants PQfinish even for a connection that failed to open, which the early returns of
// make_roles leave to this.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Several statements in one string run as a single transaction, so an error in one undoes those
// before it. A null result, which PQexec gives when memory runs out, reads as a fatal error and is
// reported like any other.
Result<void> exec(PGconn* conn, const std::string& sql) {
    PgResult r(PQexec(conn, sql.c_str()));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return fail("the database refused the hub's roles: " +
                    first_line(PQresultErrorMessage(r.get())));
    }
    return {};
}

// The SCRAM verifier of a password, so that the password itself never
// reaches the server's statements (nor its log, should one fail).
Result<std::string> verifier_literal(PGconn* conn, const std::string& user,
                                     const std::string& password) {
    char* verifier = PQencryptPasswordConn(conn, password.c_str(), user.c_str(), "scram-sha-256");
    if (verifier == nullptr) {
        return fail("the password could not be prepared: " + first_line(PQerrorMessage(conn)));
    }
    // The literal comes back with its quotes, ready to be joined into a statement. The verifier is
    // freed before the check, so that both ways out have released it.
    char* literal = PQescapeLiteral(conn, verifier, std::strlen(verifier));
    PQfreemem(verifier);
    if (literal == nullptr) {
        return fail("the password could not be prepared");
    }
    std::string text(literal);
    PQfreemem(literal);
    return text;
}

}  // namespace

// Runs the tree's own server with -V and keeps the digits after the first ") ": from the line
// below "15.10 (Debian" and so on is left, and the first character that is no digit cuts it to
// "15". Output without that mark, or a run that did not exit with 0, counts as no version.
Result<std::string> tree_major_version(const std::string& tree) {
    auto env = clean_environment();
    auto ran = capture(Program{tree + "/bin/postgres", {"-V"}, env}, "", version_limit);
    if (!ran) {
        return std::unexpected(ran.error());
    }
    // "postgres (PostgreSQL) 15.10 (Debian 15.10-0+deb12u1)"
    const auto& out = ran->output;
    const auto at = out.find(") ");
    if (!ran->exit.exited || ran->exit.code != 0 || at == std::string::npos) {
        return fail("the server tree " + tree + " does not say its version");
    }
    std::string version = out.substr(at + 2);
    const auto end = version.find_first_not_of("0123456789");
    version = version.substr(0, end);
    if (version.empty()) {
        return fail("the server tree " + tree + " does not say its version");
    }
    return version;
}

// Nothing when PG_VERSION cannot be read, as before the cluster is made. The text has the same
// form as that of tree_major_version, such as "15", so the two can be compared directly.
std::optional<std::string> cluster_major_version(const HubFolder& folder) {
    std::ifstream file(folder.data() / "PG_VERSION");
    std::string version;
    if (!file || !std::getline(file, version)) {
        return std::nullopt;
    }
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) {
        version.pop_back();
    }
    return version;
}

bool cluster_in_use(const HubFolder& folder) {
    std::ifstream file(folder.data() / "postmaster.pid");
    long pid = 0;
    // A pid of 0 or below must not reach kill, which would take it for a group of processes.
    if (!file || !(file >> pid) || pid <= 0) {
        return false;
    }
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it does
    // but belongs to another user, so the cluster counts as in use.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return errno == EPERM;
    }
    // A server killed a moment ago may linger as a zombie until it is
    // reaped; it holds nothing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the program's name, which stands in parentheses and may itself hold
    // spaces or ")". Searching from the end finds the right one: in "812 (postgres) S 1" the
    // letter two places on is S.
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size()) {
        const char state = text[paren + 2];
        return state != 'Z' && state != 'X';
    }
    // The process exists but its state could not be read, so the cluster is taken to be in use.
    return true;
}

// Meant for a folder that has no cluster yet, because the new superuser password replaces the
// saved one before initdb runs. The order is needed: initdb reads the password from that file, and
// make_roles later logs in with it.
Result<void> make_cluster(const HubFolder& folder, const std::string& tree) {
    if (auto made = make_private_folder(folder.db()); !made) {
        return made;
    }
    if (auto made = make_private_folder(folder.socket_folder); !made) {
        return made;
    }
    auto password = new_password();
    if (!password) {
        return std::unexpected(password.error());
    }
    auto saved = write_private(folder.superuser_password(), *password + "\n");
    wipe(*password);
    if (!saved) {
        return saved;
    }
    // Made beside and moved into place, so that a cut-short initdb leaves
    // no half cluster for the next start to take for a whole one.
    const fs::path next = folder.db() / "data.new";
    std::error_code ignored;
    // Clears what an earlier, cut-short run left, since initdb refuses a folder that is not empty.
    // An error here can be ignored: initdb would then fail and say so.
    fs::remove_all(next, ignored);
    auto env = clean_environment();
    auto ran = capture(Program{tree + "/bin/initdb",
                               {"-D", next.string(), "-U", "postgres",
                                "--pwfile=" + folder.superuser_password().string(),
                                "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"},
                               env},
                       "", initdb_limit);
    if (!ran) {
        return std::unexpected(ran.error());
    }
    if (!ran->exit.exited || ran->exit.code != 0) {
        fs::remove_all(next, ignored);
        const auto line = first_line(ran->errors);
        return fail("initdb did not make the database cluster" +
                    (line.empty() ? std::string() : ": " + line));
    }
    std::error_code renamed;
    // The rename is one step, so the data folder is either absent or whole. It also fails on an
    // existing folder with files in it, so a cluster already there is not replaced.
    fs::rename(next, folder.data(), renamed);
    if (renamed) {
        return fail("the database cluster could not be moved into place: " + renamed.message());
    }
    return {};
}

// The empty listen_addresses turns TCP off, leaving the socket in the socket folder as the only
// way in. The port still counts, as it is part of the socket's file name, so the URLs and the
// connections made here must use the same one.
Program server_program(const HubFolder& folder, const std::string& tree) {
    return Program{tree + "/bin/postgres",
                   {"-D", folder.data().string(), "-k", folder.socket_folder.string(), "-p",
                    std::to_string(database_port), "-c", "listen_addresses="},
                   clean_environment()};
}

// A ping needs no user or password. A server that is still starting up refuses connections and
// gives false too, so false means not ready, not that no server runs. Each try waits 2 seconds at
// most.
bool server_answers(const HubFolder& folder) {
    const std::string port = std::to_string(database_port);
    const char* keys[] = {"host", "port", "dbname", "connect_timeout", nullptr};
    const char* values[] = {folder.socket_folder.c_str(), port.c_str(), "postgres", "2", nullptr};
    return PQpingParams(keys, values, 0) == PQPING_OK;
}

// Needs a server that answers. It can be run again: roles and database are made only where
// missing, but both passwords are drawn anew and both URL files rewritten, so URLs read before a
// second run no longer log in.
Result<void> make_roles(const HubFolder& folder) {
    auto read = read_private(folder.superuser_password());
    if (!read) {
        return std::unexpected(read.error());
    }
    // Two layers: the outer result is a failed read, the empty inner one a file that does not
    // exist.
    if (!*read) {
        return fail("the database superuser's password file is missing");
    }
    std::string super = first_line(**read);
    wipe(**read);
    const std::string port = std::to_string(database_port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {
        folder.socket_folder.c_str(), port.c_str(), "postgres", super.c_str(), "postgres", nullptr};
    Conn conn(PQconnectdbParams(keys, values, 0));
    // Only now, because values points into this string until the connection is made.
    wipe(super);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        return fail("the database refused the hub's set-up: " +
                    first_line(PQerrorMessage(conn.get())));
    }
    auto owner_pw = new_password();
    auto hub_pw = new_password();
    if (!owner_pw || !hub_pw) {
        return fail("the system gave no random numbers");
    }
    auto owner_v = verifier_literal(conn.get(), "pelko_owner", *owner_pw);
    auto hub_v = verifier_literal(conn.get(), "pelko_hub", *hub_pw);
    if (!owner_v || !hub_v) {
        return std::unexpected(owner_v ? hub_v.error() : owner_v.error());
    }
    // "create role" has no "if not exists" form, hence the block with its look-ups. The passwords
    // are set outside it, so that roles from an earlier run get the new ones too. pelko_hub gets
    // its rights through its membership in pelko_runtime.
    const std::string roles =
        "do $$ begin "
        "if not exists (select from pg_roles where rolname = 'pelko_owner') then "
        "create role pelko_owner login; end if; "
        "if not exists (select from pg_roles where rolname = 'pelko_runtime') then "
        "create role pelko_runtime nologin; end if; "
        "if not exists (select from pg_roles where rolname = 'pelko_hub') then "
        "create role pelko_hub login in role pelko_runtime; end if; "
        "end $$; "
        "alter role pelko_owner password " +
        *owner_v +
        "; "
        "alter role pelko_hub password " +
        *hub_v + ";";
    if (auto done = exec(conn.get(), roles); !done) {
        return done;
    }
    PgResult found(PQexec(conn.get(), "select 1 from pg_database where datname = 'pelko'"));
    if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
        return fail("the database refused the hub's set-up: " +
                    first_line(PQresultErrorMessage(found.get())));
    }
    if (PQntuples(found.get()) == 0) {
        // Sent in a call of its own, because PostgreSQL refuses to create a database inside a
        // transaction, and statements sent together form one.
        if (auto done = exec(conn.get(), "create database pelko owner pelko_owner"); !done) {
            return done;
        }
    }
    // By default every role may connect to a new database. After this the owner still can, and
    // pelko_hub can as a member of pelko_runtime.
    if (auto done = exec(conn.get(),
                         "revoke all on database pelko from public; "
                         "grant connect on database pelko to pelko_runtime");
        !done) {
        return done;
    }
    std::string owner_url = url_of(folder, "pelko_owner", *owner_pw);
    std::string hub_url = url_of(folder, "pelko_hub", *hub_pw);
    wipe(*owner_pw);
    wipe(*hub_pw);
    // The files come last, once the server has taken the passwords they hold. The second is
    // written only if the first was, and both texts are wiped whichever way that went.
    auto wrote = write_private(folder.owner_url(), owner_url);
    if (wrote) {
        wrote = write_private(folder.hub_url(), hub_url);
    }
    wipe(owner_url);
    wipe(hub_url);
    return wrote;
}

}  // namespace pelko::local_hub
