# mukvz-host and sma-sim as processes: --version, --help and missing option values.
include(${CMAKE_CURRENT_LIST_DIR}/e2e/support.cmake)
mrp_test(program_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_options_test.cpp
         LIBS mrp_e2e_support)
target_compile_definitions(program_options_test PRIVATE
  MRP_HOST_PATH="$<TARGET_FILE:mukvz-host>"
  MRP_SIM_PATH="$<TARGET_FILE:sma-sim>"
  MRP_PROJECT_VERSION="${PROJECT_VERSION}"
  MRP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(program_options_test mukvz-host sma-sim)
