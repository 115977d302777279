# Builds the web front end with npm into the build tree and embeds every file of
# it into a generated source, so the executable needs nothing beside it. Without
# npm or the front end's packages, an existing ui/dist is embedded, and failing
# that a small page of the shell's own (the build says so).
set(TRELK_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TRELK_UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
set(TRELK_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
find_program(TRELK_NPM npm)

if(TRELK_NPM AND EXISTS ${TRELK_UI_DIR}/node_modules AND EXISTS ${TRELK_UI_DIR}/package.json)
  file(GLOB_RECURSE TRELK_UI_SOURCES CONFIGURE_DEPENDS
    ${TRELK_UI_DIR}/src/* ${TRELK_UI_DIR}/public/*)
  list(APPEND TRELK_UI_SOURCES ${TRELK_UI_DIR}/index.html ${TRELK_UI_DIR}/overlay.html
    ${TRELK_UI_DIR}/package.json ${TRELK_UI_DIR}/package-lock.json
    ${TRELK_UI_DIR}/vite.config.ts ${TRELK_UI_DIR}/scripts/dictionaries.mjs ${TRELK_UI_DIR}/tsconfig.json)
  add_custom_command(
    OUTPUT ${TRELK_UI_OUT}/index.html
    COMMAND ${TRELK_NPM} run --silent build -- --outDir ${TRELK_UI_OUT} --emptyOutDir
            --logLevel warn
    WORKING_DIRECTORY ${TRELK_UI_DIR}
    DEPENDS ${TRELK_UI_SOURCES}
    COMMENT "Building the web front end"
    VERBATIM)
  set(TRELK_UI_FROM ${TRELK_UI_OUT})
  set(TRELK_UI_STAMP ${TRELK_UI_OUT}/index.html)
elseif(EXISTS ${TRELK_UI_DIR}/dist/index.html)
  message(STATUS "trelk: npm or ui/node_modules missing; embedding the existing ui/dist")
  set(TRELK_UI_FROM ${TRELK_UI_DIR}/dist)
  set(TRELK_UI_STAMP ${TRELK_UI_DIR}/dist/index.html)
else()
  message(WARNING
    "trelk: the user interface will NOT be built. It needs npm and the front end's "
    "packages in ui/node_modules (run 'npm ci' in ui/), and there is no prebuilt "
    "ui/dist either. The program builds and runs, but its window shows only a page "
    "saying that the interface was not built. Install Node.js with npm, run "
    "'npm ci' in ui/, then configure and build again.")
  set(TRELK_UI_FROM ${CMAKE_SOURCE_DIR}/src/shell/fallback)
  set(TRELK_UI_STAMP ${CMAKE_SOURCE_DIR}/src/shell/fallback/index.html)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${TRELK_ASSETS_CPP}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.py
          ${TRELK_UI_FROM} ${TRELK_ASSETS_CPP}
  DEPENDS ${TRELK_UI_STAMP} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.py
  COMMENT "Embedding the web front end"
  VERBATIM)
add_library(trelk_assets STATIC ${TRELK_ASSETS_CPP})
target_include_directories(trelk_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
