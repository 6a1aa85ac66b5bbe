# The fuzz targets in the test trees: every directory under fuzz/targets/
# builds with the tree's own compiler into fuzz_replay_<name>, with the
# replay driver instead of libFuzzer, and ctest FuzzCorpus.<name> replays
# fuzz/corpus/<name>/ through it. Included by tests/CMakeLists.txt.
set(fuzz_root ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB fuzz_target_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${fuzz_root}/targets/*)
foreach(target_dir IN LISTS fuzz_target_dirs)
  if(NOT IS_DIRECTORY ${target_dir})
    continue()
  endif()
  get_filename_component(name ${target_dir} NAME)
  file(GLOB target_sources CONFIGURE_DEPENDS ${target_dir}/*.cpp)
  tessaline_executable(fuzz_replay_${name} ${target_sources} ${fuzz_root}/replay_main.cpp
    LINK tessaline_core)
  set_target_properties(fuzz_replay_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME FuzzCorpus.${name} COMMAND fuzz_replay_${name} ${fuzz_root}/corpus/${name})
  set_tests_properties(FuzzCorpus.${name} PROPERTIES TIMEOUT 300)
endforeach()
