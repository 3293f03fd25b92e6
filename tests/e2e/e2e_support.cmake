# The support library of the end-to-end tests and the program benchmarks: child
# processes, the two programs under test and blocking socket helpers. Included
# from tests/e2e and bench/e2e, whichever comes first defines it.
include_guard(GLOBAL)

add_library(vantrel_e2e_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_fixtures.cpp)
target_include_directories(vantrel_e2e_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(vantrel_e2e_support PRIVATE
  VANTREL_E2E_PROGRAM="$<TARGET_FILE:vantrel>"
  VANTREL_E2E_LOOPBACK="$<TARGET_FILE:vantrel-loopback-server>")
target_link_libraries(vantrel_e2e_support PUBLIC Boost::json vantrel_boost vantrel_sanitize
                                          PRIVATE vantrel_warnings)
# GCC 12 with the sanitizers reports std::regex internals as maybe-uninitialized
# (a false positive inside libstdc++); the tests and this library use std::regex.
if(VANTREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vantrel_e2e_support PUBLIC -Wno-maybe-uninitialized)
endif()
# Whoever uses the library runs the programs: build them first.
add_dependencies(vantrel_e2e_support vantrel vantrel-loopback-server)
