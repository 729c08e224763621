# Build conventions shared by every package.

set(KOVA_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
  -Wno-maybe-uninitialized)  # g++ 12 gives false positives here, worse under sanitizers
if(KOVA_SANITIZE)
  set(KOVA_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${KOVA_SAN_FLAGS})
  add_link_options(${KOVA_SAN_FLAGS})
endif()

# kova_package(<target> [DEPS libs...] [TEST_DEPS libs...] [PCH headers...])
# A package is one directory: its *.cpp files (except *_test.cpp) form the library <target>,
# its *_test.cpp files form the GoogleTest executable <target>_test, registered in CTest.
function(kova_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;PCH" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    target_compile_options(${name} PRIVATE ${KOVA_WARNINGS})
    if(P_PCH)
      target_precompile_headers(${name} PRIVATE ${P_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(tests AND KOVA_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${KOVA_WARNINGS})
    if(P_PCH)
      target_precompile_headers(${name}_test PRIVATE ${P_PCH})
    endif()
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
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
endfunction()

# kova_pytest(<name> <file.py>): an end-to-end test run by Debian's python3 and pytest.
function(kova_pytest name file)
  if(KOVA_TESTS)
    add_test(NAME ${name}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${file}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 900
      ENVIRONMENT "KOVA_BUILD_DIR=${PROJECT_BINARY_DIR};KOVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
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
