# Warnings for the project's own code; outside headers are included as
# system headers so that their warnings do not stop the build.
add_library(pelko_warnings INTERFACE)
# GCC 12 reports maybe-uninitialized falsely through std::optional and
# std::tuple at -O2, and mismatched-new-delete falsely for Asio's coroutine
# frames (their own operator new and delete are used alike): both are
# silenced here, once, rather than in each file.
target_compile_options(pelko_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers
                       "$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized;-Wno-mismatched-new-delete>"
                       "$<$<NOT:$<CXX_COMPILER_ID:GNU>>:-Wno-error=maybe-uninitialized;-Wno-error=mismatched-new-delete>")

# A test program whose sources use a fixture of a real outside part (the
# throwaway PostgreSQL, network namespace hosts, OpenSSH, SNMP agents, the
# Node.js peers, the built hub) is labelled `outside`, any other `unit`. The
# target pelko_unit_tests builds the `unit` ones (CI's sanitized run: build
# that target, then `ctest -L unit`).
set(pelko_outside_fixtures
    "testing/(database|netns|node|scripted_sshd|sshd|listening|gateway|s3_standin|other_user)\\.hpp|support/(graphql_hub|inventory|migrated_database|standing|program|signed_in_api|github_stand_in|forge_live|scripted_builder)\\.hpp|PELKO_HUB_BINARY|support/(desktop|rfb_stand_in)\\.hpp|PELKO_SKIP_UNLESS_ROOT")
add_custom_target(pelko_unit_tests)

# pelko_test(NAME SOURCES... LIBS ...): one GoogleTest executable whose cases
# CTest finds by itself. Tests that need the throwaway PostgreSQL read it from
# the environment that scripts/test-db sets up.
function(pelko_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  set(kind unit)
  foreach(source ${T_SOURCES})
    file(READ ${source} text)
    if(text MATCHES "${pelko_outside_fixtures}")
      set(kind outside)
    endif()
  endforeach()
  list(APPEND T_LABELS ${kind})
  add_executable(${name} ${T_SOURCES})
  if(kind STREQUAL "unit")
    add_dependencies(pelko_unit_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pelko_warnings)
  # A test program's own code checks rather than being measured: at -O1 it
  # compiles in about a third less time (a test file is mostly coroutines and
  # fixtures), while the code it tests keeps the build's -O2.
  if(PELKO_OPTIMIZE STREQUAL "-O2")
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  endif()
  # A crash by an uncaught exception prints where it was thrown (libs/testing).
  target_link_libraries(${name} PRIVATE $<TARGET_NAME_IF_EXISTS:pelko_testing_report>)
  # Tests find scripts, fixtures and the Node.js peers (tools/peers) from here.
  target_compile_definitions(${name} PRIVATE PELKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A program named in pelko_serial_tests (set by the folder that holds it)
  # runs its cases alone, e.g. one that adds and removes the machine's users:
  # useradd replaces /etc/passwd, and a test sshd that mounted its own copy
  # over the old file would then see the machine's again.
  set(serial)
  if(name IN_LIST pelko_serial_tests)
    set(serial RUN_SERIAL ON)
  endif()
  # Cases matching the GoogleTest filter in pelko_alone_<name> run alone,
  # the rest of the program's as usual: each of the hub's flood cases keeps
  # a dozen cores busy with its crowd, so beside other tests it measured the
  # machine rather than the hub, and starved the tests beside it (an SFTP
  # device's answers came past their limit).
  if(DEFINED pelko_alone_${name})
    set(alone "${pelko_alone_${name}}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${alone}"
                         PROPERTIES LABELS "${T_LABELS}" ${serial})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${alone}"
                         PROPERTIES LABELS "${T_LABELS}" RUN_SERIAL ON)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" ${serial})
  endif()
endfunction()

# pelko_tests_in(DIR LIBS ...): one test executable per *_test.cpp below DIR,
# named after the file's path, so new test files need no CMake edit.
function(pelko_tests_in dir)
  cmake_parse_arguments(T "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(file ${files})
    file(RELATIVE_PATH rel ${dir} ${file})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(REPLACE "/" "_" rel ${rel})
    pelko_test(${T_PREFIX}${rel} SOURCES ${file} LIBS ${T_LIBS})
  endforeach()
endfunction()

# pelko_library(NAME LIBS ...): libs/NAME as the static library pelko_NAME,
# from every src/*.cpp, with include/ as its public headers and one test
# executable per test/*_test.cpp.
function(pelko_library name)
  cmake_parse_arguments(L "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(pelko_${name} STATIC ${srcs} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(pelko_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(pelko_${name} PUBLIC ${L_LIBS} PRIVATE pelko_warnings)
  pelko_tests_in(${CMAKE_CURRENT_SOURCE_DIR}/test PREFIX ${name}_ LIBS pelko_${name} ${L_TEST_LIBS})
endfunction()
