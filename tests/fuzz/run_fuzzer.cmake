# One bounded fuzz run, as a CTest test: cmake -DFUZZER=... -DSEEDS=... -DWORK=...
# -DSECONDS=... -P run_fuzzer.cmake. KT_FUZZ_SECONDS in the environment
# overrides SECONDS. Any finding (a failed property, a sanitizer report, a
# leak, a slow input or one that takes too much memory) fails the test.

foreach(var FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake: -D${var}=... is missing")
  endif()
endforeach()
if(DEFINED ENV{KT_FUZZ_SECONDS})
  set(SECONDS "$ENV{KT_FUZZ_SECONDS}")
endif()
if(NOT SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "run_fuzzer.cmake: KT_FUZZ_SECONDS must be a whole number of seconds, not '${SECONDS}'")
endif()

# libFuzzer writes new units into the first corpus folder only, so the seeds
# in the repo stay as they are.
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
file(GLOB earlier "${WORK}/artifacts/*")

# libFuzzer stops itself after SECONDS; the margin covers loading the corpus
# and a last slow input, and ends a run that hangs all the same.
math(EXPR limit "${SECONDS} + 300")
execute_process(
  COMMAND "${FUZZER}"
    -max_total_time=${SECONDS}
    -timeout=10
    -rss_limit_mb=2048
    -print_final_stats=1
    "-artifact_prefix=${WORK}/artifacts/"
    "${WORK}/corpus" "${SEEDS}"
  TIMEOUT ${limit}
  RESULT_VARIABLE status)

if(NOT status EQUAL 0)
  file(GLOB artifacts "${WORK}/artifacts/*")
  if(earlier)
    list(REMOVE_ITEM artifacts ${earlier})
  endif()
  message(FATAL_ERROR "fuzzer finding (status ${status}); reproduce with: ${FUZZER} ${artifacts}")
endif()
