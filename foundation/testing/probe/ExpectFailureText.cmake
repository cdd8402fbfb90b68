# Runs PROGRAM (with ARGS, a ;-list) and passes only when it exits non-zero AND its output
# holds TEXT: a test that expects the test main to fail a run must see the reason it was
# failed for, not any failure (a crash or a missing binary also exits non-zero).
execute_process(COMMAND ${PROGRAM} ${ARGS}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "expected a failing exit, got 0\n${out}${err}")
endif()
string(FIND "${out}${err}" "${TEXT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "exit ${result}, but the output lacks \"${TEXT}\":\n${out}${err}")
endif()
