# Configures (once) and builds the WebAssembly build of the page:
#   cmake -DSOURCE=<source tree> -DBUILD=<build folder> [-DGENERATOR=Ninja] -P build.cmake
# Debian's emscripten finds its JavaScript helpers only through NODE_PATH
# when the Node.js installed is not Debian's.
if(NOT DEFINED ENV{NODE_PATH})
  set(ENV{NODE_PATH} /usr/share/nodejs)
endif()
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()
if(NOT EXISTS ${BUILD}/CMakeCache.txt)
  execute_process(COMMAND emcmake cmake -S ${SOURCE} -B ${BUILD} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
                  RESULT_VARIABLE rc)
  if(rc)
    file(REMOVE ${BUILD}/CMakeCache.txt)
    message(FATAL_ERROR "configuring the WebAssembly build in ${BUILD} failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the WebAssembly build in ${BUILD} failed")
endif()
