mrp_test(sim_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_replay_test.cpp LIBS mrp_sim)
