# Compiler settings shared by every target of the project, and the test helper.

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings are errors in our own code, with shadowed names and definitions
# without a declaration among them; third-party headers come in as SYSTEM.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wmissing-declarations -Werror)
endfunction()

# qv_add_gtest(<name> LABEL <area> SOURCES <files...> [LIBS <libs...>]
#              [ENVIRONMENT <VAR=value...>] [TIMEOUT <seconds>]
#              [FORKS_WHILE_THREADED <Suite.Test...>])
# Builds a GoogleTest binary and registers each of its tests with CTest under
# the given label, so `ctest -L <area>` runs one area alone. TIMEOUT replaces
# ctest's --timeout for tests whose work is bounded by a count that takes
# minutes on a small machine. FORKS_WHILE_THREADED names the tests that fork
# a child (qvtest::ChildProcess) while other threads of the test process run:
# AddressSanitizer's allocator is not fork-safe, and such a child can wait
# for ever on a lock another thread held at the fork. They carry the label
# threaded_fork besides their area's, and are disabled in a tree built with
# the sanitizers; scripts/test runs them from the optimised tree (glibc's
# allocator), the others from the sanitizer tree.
function(qv_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;FORKS_WHILE_THREADED" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABEL)
    message(FATAL_ERROR "qv_add_gtest(${name}): LABEL is required")
  endif()
  add_executable(${name} ${T_SOURCES})
  qv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(timeout)
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    # The time-out before the environment: an empty environment leaves its
    # key without a value, which would take the next word as its value.
    PROPERTIES LABELS "${T_LABEL}" ${timeout} ENVIRONMENT "${T_ENVIRONMENT}")
  if(T_FORKS_WHILE_THREADED)
    # Runs in CTest after the discovered tests are added (a name that is not
    # one of them is an error there).
    set(tests)
    foreach(test IN LISTS T_FORKS_WHILE_THREADED)
      string(APPEND tests " [==[${test}]==]")
    endforeach()
    set(labels "${T_LABEL};threaded_fork")
    set(disabled FALSE)
    if(QV_SANITIZE)
      set(disabled TRUE)
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_threaded_fork.cmake")
    configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/threaded_fork_labels.cmake.in" "${script}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()
