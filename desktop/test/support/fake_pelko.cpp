// A stand-in for the carried pelko: prints the name it was called by, each
// argument in hexadecimal (so that any bytes compare exactly) and its working
// folder, then exits with status 3.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(*p));
        out += pair;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("argv0=%s\n", argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::printf("arg=%s\n", hex(argv[i]).c_str());
    }
    char folder[4096];
    std::printf("cwd=%s\n", ::getcwd(folder, sizeof folder) != nullptr ? folder : "?");
    return 3;
}
