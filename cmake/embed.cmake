# Stores every file under a directory in the executable: a generated source file holds their bytes.
#
# kova_embed_dir(<target> DIR <dir> HEADER <header> NAMESPACE <ns> FUNCTION <name> [DEPENDS <outputs>...])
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
  cmake_parse_arguments(P "" "DIR;HEADER;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  # A directory filled by an earlier build step names that step's output in DEPENDS; its files are read
  # when the source is generated. Otherwise the files themselves are the dependencies.
  if(P_DEPENDS)
    set(files ${P_DEPENDS})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${P_DIR}/*)
  endif()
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

# The browser application: `npm ci` when the lock file changes, `vite build` into frontend/build when a
# source changes. Without node and npm the build fails here instead of embedding a stale or empty directory.
set(KOVA_FRONTEND ${PROJECT_SOURCE_DIR}/frontend)
set(KOVA_NODE_MIN 18)
find_program(KOVA_NODE node)
find_program(KOVA_NPM npm)
set(frontend_problem "")
if(NOT KOVA_NODE OR NOT KOVA_NPM)
  set(frontend_problem "node and npm are needed to build the browser application in frontend/ (scripts/install-deps.sh installs them)")
else()
  execute_process(COMMAND ${KOVA_NODE} --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_rc)
  string(REGEX MATCH "^v([0-9]+)" _ "${node_version}")
  if(NOT node_rc EQUAL 0 OR CMAKE_MATCH_1 LESS KOVA_NODE_MIN)
    set(frontend_problem "node ${KOVA_NODE_MIN} or later is needed to build the browser application in frontend/ (found '${node_version}')")
  endif()
endif()

file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false ${KOVA_FRONTEND}/src/* ${KOVA_FRONTEND}/public/*)
set(frontend_npm_stamp ${CMAKE_BINARY_DIR}/frontend/npm-ci.stamp)
set(frontend_build_stamp ${CMAKE_BINARY_DIR}/frontend/build.stamp)
if(frontend_problem)
  message(WARNING "${frontend_problem}; building the server will fail until they are installed.")
  add_custom_command(OUTPUT ${frontend_build_stamp}
    COMMAND ${CMAKE_COMMAND} -E echo "error: ${frontend_problem}."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
else()
  add_custom_command(OUTPUT ${frontend_npm_stamp}
    COMMAND ${KOVA_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${frontend_npm_stamp}
    DEPENDS ${KOVA_FRONTEND}/package.json ${KOVA_FRONTEND}/package-lock.json
    WORKING_DIRECTORY ${KOVA_FRONTEND}
    COMMENT "Installing the browser application's packages (npm ci)"
    VERBATIM)
  add_custom_command(OUTPUT ${frontend_build_stamp}
    COMMAND ${KOVA_NPM} run --silent build -- --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${frontend_build_stamp}
    DEPENDS ${frontend_npm_stamp} ${frontend_sources} ${KOVA_FRONTEND}/index.html ${KOVA_FRONTEND}/vite.config.ts
            ${KOVA_FRONTEND}/svelte.config.js ${KOVA_FRONTEND}/tsconfig.json
    WORKING_DIRECTORY ${KOVA_FRONTEND}
    COMMENT "Building the browser application (vite build)"
    VERBATIM)
endif()

kova_embed_dir(kova_frontend_files DIR ${KOVA_FRONTEND}/build DEPENDS ${frontend_build_stamp}
  HEADER pkg/api/handlers/http/embedded.h NAMESPACE kova::api::handlers::http FUNCTION AppFiles)
