# The fuzz targets in the test trees: every directory under fuzz/targets/
# builds with the tree's own compiler into fuzz_replay_<name>, with the
# replay driver instead of libFuzzer, and ctest FuzzCorpus.<name> replays
# fuzz/corpus/<name>/ through it. Included by tests/CMakeLists.txt.
set(fuzz_root ${CMAKE_SOURCE_DIR}/fuzz)
include(${fuzz_root}/targets.cmake)
foreach(name IN LISTS fuzz_target_names)
  tessaline_executable(fuzz_replay_${name} ${fuzz_target_sources_${name}}
    ${fuzz_root}/replay_main.cpp LINK tessaline_core)
  set_target_properties(fuzz_replay_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME FuzzCorpus.${name} COMMAND fuzz_replay_${name} ${fuzz_root}/corpus/${name})
  set_tests_properties(FuzzCorpus.${name} PROPERTIES TIMEOUT 300)
endforeach()
