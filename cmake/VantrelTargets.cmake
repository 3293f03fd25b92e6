# Shared compile settings: warnings, sanitizers and the Boost configuration
# every target of the project uses.

add_library(vantrel_warnings INTERFACE)
target_compile_options(vantrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  # GCC 12 misreports the frame deallocation of Asio coroutines as a mismatched delete.
  -Wno-mismatched-new-delete)

add_library(vantrel_sanitize INTERFACE)
if(VANTREL_SANITIZE)
  target_compile_options(vantrel_sanitize INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vantrel_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# Lean binaries: unused functions and data are dropped at link time, and only
# the libraries the code actually uses are recorded as needed. Fewer pages are
# mapped at every start, which is most of an idle client's resident size.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,-O1 -Wl,--gc-sections -Wl,--as-needed)

# Asio, Beast, JSON and URL are compiled once (src/common/boost_impl.cpp and
# boost_url_impl.cpp) instead of in every translation unit or loaded as shared
# libraries.
add_library(vantrel_boost INTERFACE)
target_compile_definitions(vantrel_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
# Some dependencies (RE2's pkg-config flags) compile with -pthread; everything
# does, so that the precompiled headers fit every library.
target_compile_options(vantrel_boost INTERFACE -pthread)

# The heavy library headers are compiled once (vantrel_pch) and reused by the
# component libraries (same flags; executables differ in -fPIE).
option(VANTREL_PCH "Precompile the heavy library headers" ON)
add_library(vantrel_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(vantrel_pch PUBLIC vantrel_boost vantrel_sanitize Boost::headers fmt::fmt-header-only
                                  OpenSSL::SSL PRIVATE vantrel_warnings)
if(VANTREL_PCH)
  target_precompile_headers(vantrel_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vantrel_pch.hpp)
endif()

function(vantrel_use_pch target)
  if(VANTREL_PCH)
    target_precompile_headers(${target} REUSE_FROM vantrel_pch)
  endif()
endfunction()

# vantrel_component(name SOURCES ... DEPS ...): one static library per source folder.
function(vantrel_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC vantrel_boost vantrel_sanitize ${ARG_DEPS}
                                PRIVATE vantrel_warnings)
  vantrel_use_pch(${name})
endfunction()

# vantrel_compact_compile(source...): for the few units whose template code takes GCC to 2 GB
# and more. By default GCC lets its heap grow well past the live data between collections on a
# machine with this much memory; collecting sooner keeps these units below about 2 GB in every
# build, for some 15% more compile time of theirs (docs/benchmarks.md, "Build memory").
function(vantrel_compact_compile)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
                 --param=ggc-min-expand=20 --param=ggc-min-heapsize=32768)
  endif()
endfunction()

# vantrel_test(name LABEL unit|integration|e2e SOURCES ... DEPS ...)
function(vantrel_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main
                                        vantrel_warnings vantrel_sanitize)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()
