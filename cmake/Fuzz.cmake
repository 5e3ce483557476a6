# libFuzzer targets for every parser of outside input (tests/fuzz), and a
# bounded run of each as a CTest test labelled `fuzz`. Included after the
# product's room libraries exist and after enable_testing().
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKT_SANITIZE=ON -DKT_FUZZ=ON
#   cmake --build build-fuzz
#   ctest --test-dir build-fuzz -L fuzz -j 2

option(KT_FUZZ "Build the libFuzzer targets of tests/fuzz and register a bounded run of each" OFF)

if(NOT KT_FUZZ)
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KT_FUZZ needs clang: configure a fresh build folder with CC=clang CXX=clang++")
endif()
if(NOT KT_SANITIZE)
  message(WARNING "KT_FUZZ without KT_SANITIZE: the targets check their properties, but memory faults and undefined behaviour go unseen")
endif()

if(DEFINED ENV{KT_FUZZ_SECONDS})
  set(kt_fuzz_seconds_default "$ENV{KT_FUZZ_SECONDS}")
else()
  set(kt_fuzz_seconds_default 30)
endif()
set(KT_FUZZ_SECONDS "${kt_fuzz_seconds_default}" CACHE STRING
    "How long each fuzz test runs its target; KT_FUZZ_SECONDS in the environment of ctest overrides it")

# Coverage feedback from the product code, not only from the harnesses. The
# link option gives the tool and the unit tests, which have no libFuzzer,
# the runtime of those coverage hooks.
foreach(room ${KT_ROOMS})
  target_compile_options(${room} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${room} INTERFACE -fsanitize=fuzzer-no-link)
endforeach()

# tests/fuzz/fuzz_<name>.cpp, seeing the rooms it names (lint.facts holds
# them to its includes), and a bounded run of it. The seed corpus in the
# repo is only read: new units and crash artifacts go under the build folder.
set(KT_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
function(kt_fuzzer name)
  add_executable(fuzz_${name} ${KT_FUZZ_DIR}/fuzz_${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${KT_FUZZ_DIR})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  kt_sees(fuzz_${name} ${ARGN})
  set(KT_TIDY_TARGETS ${KT_TIDY_TARGETS} fuzz_${name} PARENT_SCOPE)

  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND}
      -DFUZZER=$<TARGET_FILE:fuzz_${name}>
      -DSEEDS=${KT_FUZZ_DIR}/corpus/${name}
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name}
      -DSECONDS=${KT_FUZZ_SECONDS}
      -P ${KT_FUZZ_DIR}/run_fuzzer.cmake)
  set_tests_properties(fuzz.${name} PROPERTIES
    LABELS fuzz
    ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
kt_fuzzer(settings base settings)
kt_fuzzer(challenge base station text)
kt_fuzzer(rooms asterisk base rooms settings)
kt_fuzzer(record_count base station)
kt_fuzzer(text text)
