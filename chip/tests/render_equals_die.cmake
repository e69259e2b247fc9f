# Renders a native chip log with velda-render at the chip's rate and checks
# its samples against the die's.
file(REMOVE ${OUT})
execute_process(
  COMMAND ${RENDER} ${STREAM}.writes --rate native --channels 1 -o ${OUT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "velda-render failed with ${status}")
endif()
execute_process(COMMAND ${COMPARE} --compare ${OUT} ${STREAM}.lle.flac RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${OUT} differs from the die's output")
endif()
