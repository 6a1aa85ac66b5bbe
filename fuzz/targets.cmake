# The fuzz targets, one per directory under fuzz/targets/, named after it and
# built from its .cpp files. Read by both builds of the targets (fuzz/ with
# libFuzzer, the test trees with the replay driver): sets fuzz_target_names
# and, for each name N, fuzz_target_sources_N.
set(fuzz_target_names)
file(GLOB fuzz_target_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/targets/*)
foreach(fuzz_target_dir IN LISTS fuzz_target_dirs)
  if(IS_DIRECTORY ${fuzz_target_dir})
    get_filename_component(fuzz_target_name ${fuzz_target_dir} NAME)
    file(GLOB fuzz_target_sources_${fuzz_target_name} CONFIGURE_DEPENDS ${fuzz_target_dir}/*.cpp)
    list(APPEND fuzz_target_names ${fuzz_target_name})
  endif()
endforeach()
