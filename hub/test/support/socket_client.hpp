#pragma once

// Runs the graphql-ws test client (hub/test/fleet/access/connection/
// socket_client.mjs, on the ws peers in tools/peers) against a hub on
// loopback. Header only: the source folder comes from the test program's
// build.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>
#include <string_view>

namespace hub::test_support {

// Runs the node script (a path below the source folder) with the ws peers
// in tools/peers and the port as its arguments, then `more` as written; what
// it printed, as the JSON object it prints ({"unreadable": ...} when it
// printed anything else).
inline boost::json::object run_node_client(std::string_view script, unsigned short port,
                                           const std::string& more = {}) {
    const std::string command = std::string("node ") + PELKO_SOURCE_DIR + "/" +
                                std::string(script) + " " + PELKO_SOURCE_DIR + "/tools/peers " +
                                std::to_string(port) + more;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (auto n = fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    boost::system::error_code ec;
    auto value = boost::json::parse(out, ec);
    return ec || !value.is_object() ? boost::json::object{{"unreadable", out}} : value.get_object();
}

// Plays `scenario` against the socket on the port; what the client saw, as
// the JSON object it prints ({"unreadable": ...} when it printed anything
// else).
inline boost::json::object run_socket_client(unsigned short port, const std::string& scenario) {
    return run_node_client("hub/test/fleet/access/connection/socket_client.mjs", port,
                           " '" + scenario + "'");
}

}  // namespace hub::test_support
