# Composes SCORE into OUT and fails unless OUT equals COMMITTED byte for byte.
file(REMOVE ${OUT})
execute_process(COMMAND ${PYTHON} ${COMPOSE} ${SCORE} -o ${OUT}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compose.py failed on ${SCORE}:\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED}
  RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} differs from what ${SCORE} composes to; "
    "run: python3 compose.py ${SCORE} -o ${COMMITTED}")
endif()
