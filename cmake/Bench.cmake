# Peers of the whole-run benchmark (bench/whole_run.py): a fast door-station
# stand-in, an ideal client and the floor of a linked program. They share
# none of the product's code, so that they measure the tool rather than
# mirror it, and nothing installs them.
# Off by default: a package or a plain build has no use for them.
option(KT_BENCH "Build the benchmark's peers, kt-bench-station, kt-bench-ideal and kt-bench-linked" OFF)
if(NOT KT_BENCH)
  return()
endif()
add_executable(kt-bench-station bench/fast_station.cpp bench/bench_common.cpp)
add_executable(kt-bench-ideal bench/ideal_client.cpp bench/bench_common.cpp)
foreach(peer IN ITEMS kt-bench-station kt-bench-ideal)
  target_link_libraries(${peer} PRIVATE OpenSSL::Crypto)
endforeach()
add_executable(kt-bench-linked bench/linked_floor.cpp)
target_link_libraries(kt-bench-linked PRIVATE CURL::libcurl OpenSSL::Crypto)
list(APPEND KT_TIDY_TARGETS kt-bench-station kt-bench-ideal kt-bench-linked)
