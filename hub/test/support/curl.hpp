#pragma once

// One HTTP request by curl from a test, for the routes whose tests talk to
// a listening hub as any client would. Header only.

#include <cstdio>
#include <string>
#include <utility>

namespace hub::test_support {

struct CurlAnswer {
    int status = 0;    // 0 when no answer came
    std::string head;  // the answer's head, its lines ended by '\n'
    std::string body;
    std::string text;  // all curl wrote: head, blank line and body, or its error
};

// Runs curl with `args` as the shell reads them, never through a proxy and
// for at most 30 s.
inline CurlAnswer curl(const std::string& args) {
    const std::string command =
        "curl -sS --noproxy '*' --max-time 30 -i -o - " + args + " 2>&1 | sed 's/\\x0d//g'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    CurlAnswer a;
    const auto split = out.find("\n\n");
    a.head = out.substr(0, split);
    a.body = split == std::string::npos ? "" : out.substr(split + 2);
    if (out.starts_with("HTTP/1.1 ")) {
        a.status = std::stoi(out.substr(9, 3));
    }
    a.text = std::move(out);
    return a;
}

}  // namespace hub::test_support
