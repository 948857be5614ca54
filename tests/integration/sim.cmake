mrp_test(sim_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_server_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/sim_test_client.cpp LIBS mrp_sim mrp_test_support)
mrp_test(sim_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_process_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/sim_test_client.cpp LIBS mrp_rpc)
target_compile_definitions(sim_process_test PRIVATE SMA_SIM_PATH="$<TARGET_FILE:sma-sim>")
add_dependencies(sim_process_test sma-sim)
mrp_test(sim_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_client_test.cpp LIBS mrp_sim mrp_rpc)
mrp_test(sim_limits_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_limits_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/sim_test_client.cpp LIBS mrp_sim mrp_test_support)
# Replaces operator new to make allocations fail on the simulator's threads: a program of its own.
mrp_test(sim_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_fault_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/sim_test_client.cpp LIBS mrp_sim mrp_test_support
         mrp_failing_allocator)
