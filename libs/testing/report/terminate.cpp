// Linked into every test program: one that ends in std::terminate (an
// exception nothing catches, thrown on a thread of its own, in a destructor
// or through a noexcept function) names what was thrown and prints the stack
// it was thrown from, which is still whole when the handler runs, before it
// aborts. Without it such a crash says only the exception's type.

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace {

constexpr int kFrames = 128;

[[noreturn]] void report() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const char* name = type != nullptr ? type->name() : nullptr;
    int status = -1;
    char* readable =
        name != nullptr ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
    const char* what = nullptr;
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what = x.what();
        } catch (...) {
        }
    }
    std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n  what(): %s\n",
                 readable != nullptr ? readable : (name != nullptr ? name : "(none)"),
                 what != nullptr ? what : "-");
    std::fputs("the stack it was thrown from (addr2line -C -f -e PROGRAM OFFSET...):\n", stderr);
    void* frames[kFrames];
    const int n = ::backtrace(frames, kFrames);
    ::backtrace_symbols_fd(frames, n, 2);
    std::abort();
}

[[maybe_unused]] const std::terminate_handler installed = std::set_terminate(report);

}  // namespace
