# One brief run of a benchmark for CTest: cmake -DBENCH=<executable> "-DARGS=<arguments, space-separated>" -P run_briefly.cmake
# Fails when the benchmark does not end with status 0, runs no case, or a case reports an
# error; its times are not looked at.
separate_arguments(ARGS UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${BENCH} --benchmark_format=json ${ARGS}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BENCH} ended with ${status}\n${err}")
endif()
if(NOT out MATCHES "\"run_name\"")
  message(FATAL_ERROR "${BENCH} ran no case\n${out}\n${err}")
endif()
if(out MATCHES "\"error_occurred\": true")
  string(REGEX MATCHALL "\"name\": \"[^\"]*\"[^}]*\"error_message\": \"[^\"]*\"" failed "${out}")
  message(FATAL_ERROR "${BENCH}: a case failed\n${failed}")
endif()
string(REGEX MATCHALL "\"name\": \"[^\"]*\"" ran "${out}")
message(STATUS "${BENCH}: ${ran}")
