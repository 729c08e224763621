# Build conventions shared by every package.

set(KOVA_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
  # g++ 12 gives false positives for these in libstdc++ code, worse under sanitizers and at -O3
  -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-restrict)
if(KOVA_SANITIZE AND KOVA_TSAN)
  message(FATAL_ERROR "KOVA_SANITIZE and KOVA_TSAN cannot be combined")
endif()
if(KOVA_SANITIZE)
  set(KOVA_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KOVA_TSAN)
  set(KOVA_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # libstdc++'s atomic_thread_fence, used by Asio, draws g++'s -Wtsan note; it is not ours to change.
  add_compile_options(-Wno-tsan)
endif()
if(KOVA_SAN_FLAGS)
  add_compile_options(${KOVA_SAN_FLAGS})
  add_link_options(${KOVA_SAN_FLAGS})
endif()

# lld links the many sanitizer test executables in a fraction of GNU ld's time.
find_program(KOVA_LLD NAMES ld.lld)
if(KOVA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Targets that compile Beast or Asio (they link kova_boost) need several GiB per object
# under the sanitizers: they share a small pool of compile jobs so a parallel build fits in memory.
# KOVA_HEAVY_JOBS may be given to share the machine with other builds.
if(NOT KOVA_HEAVY_JOBS)
  cmake_host_system_information(RESULT KOVA_MEM_MB QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR KOVA_HEAVY_JOBS "${KOVA_MEM_MB} / 6000")
endif()
if(KOVA_HEAVY_JOBS LESS 1)
  set(KOVA_HEAVY_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kova_heavy=${KOVA_HEAVY_JOBS})

function(kova_heavy target)
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE kova_heavy)
endfunction()

# What every test and the processes it starts run with. libmongoc keeps its counters in a
# shared-memory segment named after the process id unless told not to; one left behind by a killed
# test trips a later process that gets the same id, whose driver then warns on standard error.
set(KOVA_TEST_ENV MONGOC_DISABLE_SHM=1)

# kova_package(<target> [DEPS libs...] [PRIVATE_DEPS libs...] [TEST_DEPS libs...]
#              [TESTING_DEPS libs...] [PCH headers...])
# A package is one directory: its *.cpp files (except *_test.cpp and *_testing.cpp) form the
# library <target>, its *_test.cpp files form the GoogleTest executable <target>_test, registered
# in CTest, and its *_testing.cpp files the library <target>_testing of test doubles, compiled once
# for the tests of every package that names it in TEST_DEPS. DEPS are public; PRIVATE_DEPS are
# what only the package's own units (and its tests) compile against, such as kova_boost where no
# public header needs Asio or Beast; TESTING_DEPS are what the doubles compile against.
function(kova_package name)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TESTING_DEPS;PCH" ${ARGN})
  set(heavy OFF)
  if("kova_boost" IN_LIST P_DEPS OR "kova_boost" IN_LIST P_PRIVATE_DEPS)
    set(heavy ON)
  endif()
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_test(ing)?\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(doubles ${all})
  list(FILTER doubles INCLUDE REGEX "_testing\\.cpp$")
  if(doubles AND KOVA_TESTS)
    add_library(${name}_testing STATIC ${doubles})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gmock PRIVATE ${P_TESTING_DEPS})
    target_compile_options(${name}_testing PRIVATE ${KOVA_WARNINGS})
    if("kova_boost" IN_LIST P_TESTING_DEPS)
      kova_heavy(${name}_testing)
    endif()
    kova_shared_pch(${name}_testing TEST)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${KOVA_WARNINGS})
    if(P_PCH)
      target_precompile_headers(${name} PRIVATE ${P_PCH})
    endif()
    kova_shared_pch(${name} PRODUCT)
    if(heavy)
      kova_heavy(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(tests AND KOVA_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_PRIVATE_DEPS} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${KOVA_WARNINGS})
    if(P_PCH AND srcs)
      # The same flags as the library's: its precompiled header serves both.
      set_property(TARGET ${name}_test PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${name})
    elseif(P_PCH)
      target_precompile_headers(${name}_test PRIVATE ${P_PCH})
    endif()
    kova_shared_pch(${name}_test TEST)
    if(heavy OR "kova_boost" IN_LIST P_TEST_DEPS)
      kova_heavy(${name}_test)
    endif()
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600 ENVIRONMENT "${KOVA_TEST_ENV}")
  endif()
endfunction()

# kova_program(<target> SOURCES files... [DEPS libs...])
function(kova_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_compile_options(${name} PRIVATE ${KOVA_WARNINGS})
  if(P_PCH)
    target_precompile_headers(${name} PRIVATE ${P_PCH})
  endif()
  kova_shared_pch(${name} PRODUCT)
  if("kova_boost" IN_LIST P_DEPS)
    kova_heavy(${name})
  endif()
endfunction()

# kova_pytest(<name> <file.py>): an end-to-end test run by Debian's python3 and pytest.
function(kova_pytest name file)
  if(KOVA_TESTS)
    add_test(NAME ${name}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${file}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 900
      ENVIRONMENT "KOVA_BUILD_DIR=${PROJECT_BINARY_DIR};KOVA_SOURCE_DIR=${PROJECT_SOURCE_DIR};${KOVA_TEST_ENV}")
  endif()
endfunction()

# Adds every directory under the given roots that has a CMakeLists.txt, parents first.
function(kova_add_packages)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(dir ${l} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()
