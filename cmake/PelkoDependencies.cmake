# Every outside library the project links, found once for all folders.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# Argon2 from Debian's archive, linked into the hub: Debian links
# libargon2.so.1 for lazy binding, so its first calls into the C library
# during a password's hash went through the dynamic linker's look-up, which
# saves the vector registers (a password's bytes among them) onto the stack.
# Linked in, its calls are bound at load with the hub's own.
find_library(ARGON2_ARCHIVE NAMES libargon2.a REQUIRED)
add_library(pelko_argon2 INTERFACE)
target_include_directories(pelko_argon2 INTERFACE ${ARGON2_INCLUDE_DIRS})
target_link_libraries(pelko_argon2 INTERFACE ${ARGON2_ARCHIVE} Threads::Threads)
# The SSH client (libssh with OpenSSL), linked dynamically from Debian.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
# Unicode normalisation (key names in redaction are compared by base letters)
# and international domain names (UTS #46 in libs/url).
find_package(ICU REQUIRED COMPONENTS uc)

# Asio and Beast as header-only parts of Boost, with the coroutine support
# the project is written in.
add_library(pelko_boost INTERFACE)
target_link_libraries(pelko_boost INTERFACE Boost::headers Boost::json Boost::url Threads::Threads)
target_compile_definitions(pelko_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
