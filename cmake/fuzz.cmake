# Fuzz targets (fuzz/) are built with clang's libFuzzer, apart from the g++ tree, and each runs a
# bounded number of inputs from its seed corpus in CTest; a crash fails the test.
option(KOVA_FUZZ "Build the fuzz targets with clang and run them briefly in CTest" ON)
find_program(KOVA_CLANGXX NAMES clang++-16)
find_program(KOVA_CLANG NAMES clang-16)
if(NOT KOVA_FUZZ OR NOT KOVA_TESTS OR NOT KOVA_CLANGXX OR NOT KOVA_CLANG)
  return()
endif()

include(ExternalProject)
set(KOVA_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(kova_fuzz
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
  BINARY_DIR ${KOVA_FUZZ_DIR}
  CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${KOVA_CLANG} -DCMAKE_CXX_COMPILER=${KOVA_CLANGXX}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 2
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

# About a minute and a half in all: each target runs a number of inputs that takes it some 15 s,
# and stops at 20 s whatever it has reached. New inputs go to the build tree; the seed corpus is
# only read.
set(KOVA_FUZZ_RUNS request=400000 router=200000 json=500000 query=150000 multipart=300000 import=150000)
foreach(entry ${KOVA_FUZZ_RUNS})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 runs)
  file(MAKE_DIRECTORY ${KOVA_FUZZ_DIR}/corpus/${name})
  add_test(NAME fuzz_${name}
    COMMAND ${KOVA_FUZZ_DIR}/fuzz_${name} -runs=${runs} -max_total_time=20 -max_len=4096 -timeout=10
      -rss_limit_mb=1024 -artifact_prefix=${KOVA_FUZZ_DIR}/ ${KOVA_FUZZ_DIR}/corpus/${name}
      ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endforeach()
