# Stores every file under a directory in the executable: a generated source file holds their bytes.
#
# kova_embed_dir(<target> DIR <dir> HEADER <header> NAMESPACE <ns> FUNCTION <name>)
# makes the static library <target> defining `std::span<const EmbeddedFile> <ns>::<name>()`, with
# `EmbeddedFile` ({path, data}) declared in <header>; paths are relative to <dir>, with "/".

if(CMAKE_SCRIPT_MODE_FILE)
  # Generator: cmake -DDIR= -DOUT= -DHEADER= -DNAMESPACE= -DFUNCTION= -P embed.cmake
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
  set(body "// Generated from ${DIR}; do not edit.\n#include \"${HEADER}\"\n\nnamespace {\n")
  set(table "")
  set(i 0)
  foreach(f ${files})
    file(READ "${DIR}/${f}" hex HEX)
    string(LENGTH "${hex}" chars)
    math(EXPR size "${chars} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char f${i}[] = {${bytes}0};\n")
    string(REPLACE "\\" "\\\\" name "${f}")
    string(REPLACE "\"" "\\\"" name "${name}")
    string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    string(APPEND body "}  // namespace\n\nnamespace ${NAMESPACE} {\nstd::span<const EmbeddedFile> ${FUNCTION}() { return {}; }\n")
  else()
    string(APPEND body "const ${NAMESPACE}::EmbeddedFile files[] = {\n${table}};\n}  // namespace\n\n")
    string(APPEND body "namespace ${NAMESPACE} {\nstd::span<const EmbeddedFile> ${FUNCTION}() { return files; }\n")
  endif()
  string(APPEND body "}  // namespace ${NAMESPACE}\n")
  file(WRITE "${OUT}" "${body}")
  return()
endif()

set(KOVA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kova_embed_dir name)
  cmake_parse_arguments(P "" "DIR;HEADER;NAMESPACE;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${P_DIR}/*)
  set(out ${CMAKE_BINARY_DIR}/embed/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${P_DIR} -DOUT=${out} -DHEADER=${P_HEADER} -DNAMESPACE=${P_NAMESPACE}
            -DFUNCTION=${P_FUNCTION} -P ${KOVA_EMBED_SCRIPT}
    DEPENDS ${files} ${KOVA_EMBED_SCRIPT}
    COMMENT "Embedding ${P_DIR}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KOVA_WARNINGS})
endfunction()

# The browser application.
kova_embed_dir(kova_frontend_files DIR ${PROJECT_SOURCE_DIR}/frontend/build
  HEADER pkg/api/handlers/http/embedded.h NAMESPACE kova::api::handlers::http FUNCTION AppFiles)
