mrp_test(sim_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_calls_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/sim_replay_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/sim_frame_test.cpp LIBS mrp_sim)
