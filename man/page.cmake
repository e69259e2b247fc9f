cmake_minimum_required(VERSION 3.20)
# Makes one man page: the scdoc source, with the line @EXAMPLE@ replaced by
# the example program (from its first #include on), through scdoc.
#   cmake -DSCDOC=... -DSOURCE=page.scd -DEXAMPLE=render_raw.c -DOUT=page.N -P page.cmake
file(READ ${SOURCE} text)
if(text MATCHES "@EXAMPLE@")
  file(READ ${EXAMPLE} example)
  string(FIND "${example}" "#include" start)
  string(SUBSTRING "${example}" ${start} -1 example)
  string(STRIP "${example}" example)
  string(REPLACE "\\" "\\\\" example "${example}")  # a backslash in a literal block is doubled
  string(REPLACE "@EXAMPLE@" "${example}" text "${text}")
endif()
get_filename_component(name ${OUT} NAME)
set(input ${OUT}.scd)
file(WRITE ${input} "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${input} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "scdoc on ${SOURCE}: ${err}")
endif()
