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
#              [ENVIRONMENT <VAR=value...>] [TIMEOUT <seconds>])
# Builds a GoogleTest binary and registers each of its tests with CTest under
# the given label, so `ctest -L <area>` runs one area alone. TIMEOUT replaces
# ctest's --timeout for tests whose work is bounded by a count that takes
# minutes on a small machine.
function(qv_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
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
    PROPERTIES LABELS "${T_LABEL}" ENVIRONMENT "${T_ENVIRONMENT}" ${timeout})
endfunction()
