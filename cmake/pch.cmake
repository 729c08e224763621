# Shared precompiled headers. The standard library and fmt are most of the lines of every unit
# (some 80,000 of a handler's 95,000); g++ parses them once per tree instead of once per unit.
# Two headers serve the whole tree: kova_pch for libraries and programs, kova_test_pch (which
# adds GoogleTest and gmock) for tests and test doubles. A target with a precompiled header of
# its own (the listener, terminal-sim) keeps it. Consumers must be compiled with the same flags
# and with the same value of every macro these headers read, so FMT_SHARED (fmt is linked as a
# shared library everywhere) and -pthread (which defines _REENTRANT) are given to all units alike. Each source still includes what it uses:
# scripts/tidy.sh parses every source without these headers.
option(KOVA_PCH "Share precompiled standard headers between the targets of the tree" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KOVA_PCH OFF)
endif()

set(KOVA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <filesystem> <functional> <iterator> <limits> <map> <memory> <mutex> <optional>
  <set> <sstream> <stdexcept> <string> <string_view> <thread> <tuple> <type_traits>
  <unordered_map> <unordered_set> <utility> <variant> <vector>
  <fmt/format.h>)

if(KOVA_PCH)
  add_compile_definitions(FMT_SHARED)
  add_compile_options(-pthread)
  set(KOVA_PCH_SOURCE ${CMAKE_BINARY_DIR}/kova_pch.cpp)
  file(WRITE ${KOVA_PCH_SOURCE} "// The unit that carries the tree's shared precompiled header.\n")

  add_library(kova_pch OBJECT ${KOVA_PCH_SOURCE})
  target_compile_options(kova_pch PRIVATE ${KOVA_WARNINGS})
  target_precompile_headers(kova_pch PRIVATE ${KOVA_PCH_HEADERS})

  if(KOVA_TESTS)
    add_library(kova_test_pch OBJECT ${KOVA_PCH_SOURCE})
    target_link_libraries(kova_test_pch PRIVATE GTest::gmock)
    target_compile_options(kova_test_pch PRIVATE ${KOVA_WARNINGS})
    target_precompile_headers(kova_test_pch PRIVATE ${KOVA_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
  endif()
endif()

# kova_shared_pch(<target> PRODUCT|TEST): <target> reuses the tree's precompiled header of that
# kind, unless it has one of its own.
function(kova_shared_pch target kind)
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT KOVA_PCH OR own OR reused)
    return()
  endif()
  if(kind STREQUAL "TEST")
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM kova_test_pch)
  else()
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM kova_pch)
  endif()
endfunction()
