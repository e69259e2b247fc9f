# Runs velda-render on a module and compares its register log with a
# committed one.
execute_process(
  COMMAND ${RENDER} ${MODULE} --format regs --ticks ${TICKS} --keys ${KEYS} --force -o ${OUT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "velda-render failed with ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${EXPECTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${OUT} differs from ${EXPECTED}")
endif()
