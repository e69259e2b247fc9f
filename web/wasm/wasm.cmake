# velda.wasm: libvelda (core, chip, chip-log readers, the VGM writer) as a
# plain WebAssembly module with no JavaScript runtime of its own; the page's
# AudioWorklet and its save Worker instantiate it from its bytes. No zlib,
# libsndfile, SDL or libsoxr here: the page inflates VGZ files itself, writes
# WAV files itself and plays at the chip's own rate.
set(VELDA_WASM_FLAGS -fwasm-exceptions)

add_executable(velda_wasm
  ${PROJECT_SOURCE_DIR}/lib/api.cpp
  ${PROJECT_SOURCE_DIR}/lib/song.cpp
  ${PROJECT_SOURCE_DIR}/host/files.cpp
  ${PROJECT_SOURCE_DIR}/host/session.cpp
  ${PROJECT_SOURCE_DIR}/host/song.cpp
  ${PROJECT_SOURCE_DIR}/host/tags.cpp
  ${PROJECT_SOURCE_DIR}/host/render_plan.cpp
  ${PROJECT_SOURCE_DIR}/host/renderer.cpp
  ${PROJECT_SOURCE_DIR}/output/chiplog.cpp
  ${PROJECT_SOURCE_DIR}/output/vgm.cpp
  ${PROJECT_SOURCE_DIR}/output/dro.cpp
  ${PROJECT_SOURCE_DIR}/output/native_log.cpp
  ${PROJECT_SOURCE_DIR}/output/atomic_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wasm/inflate_browser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wasm/velda_web.cpp
)
target_include_directories(velda_wasm PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/lib/include)
target_link_libraries(velda_wasm PRIVATE velda_core velda_chip)
target_compile_options(velda_wasm PRIVATE ${VELDA_WASM_FLAGS} -O2 -Wall -Wextra)
target_compile_options(velda_chip PRIVATE ${VELDA_WASM_FLAGS})
target_link_options(velda_wasm PRIVATE ${VELDA_WASM_FLAGS} -O2 --no-entry -sSTANDALONE_WASM
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=4194304 -sTOTAL_STACK=262144 -sERROR_ON_UNDEFINED_SYMBOLS=1)
set_target_properties(velda_wasm PROPERTIES OUTPUT_NAME velda SUFFIX .wasm
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/site)

# The site: the page's files and the bundled examples beside the module.
file(GLOB VELDA_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.html ${CMAKE_CURRENT_SOURCE_DIR}/*.js
     ${CMAKE_CURRENT_SOURCE_DIR}/*.css ${CMAKE_CURRENT_SOURCE_DIR}/*.webmanifest ${CMAKE_CURRENT_SOURCE_DIR}/*.svg)
file(GLOB VELDA_WEB_EXAMPLES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.vdm)
set(VELDA_EXAMPLE_NAMES "")
foreach(example ${VELDA_WEB_EXAMPLES})
  get_filename_component(name ${example} NAME)
  list(APPEND VELDA_EXAMPLE_NAMES "\"${name}\"")
endforeach()
list(JOIN VELDA_EXAMPLE_NAMES ", " VELDA_EXAMPLE_NAMES)
file(WRITE ${CMAKE_BINARY_DIR}/examples-index.json "[${VELDA_EXAMPLE_NAMES}]\n")
set(VELDA_SITE_STAMP ${CMAKE_BINARY_DIR}/site.stamp)
add_custom_command(OUTPUT ${VELDA_SITE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/site/examples
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELDA_WEB_FILES} ${CMAKE_BINARY_DIR}/site/
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELDA_WEB_EXAMPLES} ${CMAKE_BINARY_DIR}/site/examples/
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/examples-index.json ${CMAKE_BINARY_DIR}/site/examples/index.json
  COMMAND ${CMAKE_COMMAND} -E touch ${VELDA_SITE_STAMP}
  DEPENDS ${VELDA_WEB_FILES} ${VELDA_WEB_EXAMPLES} ${CMAKE_BINARY_DIR}/examples-index.json
  COMMENT "Copying the page and the examples into site/")
add_custom_target(velda_site ALL DEPENDS ${VELDA_SITE_STAMP})
