# The schedule of the link's log lines, and how call failures are told apart for the metrics.
mrp_test(link_log_schedule_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_log_schedule_test.cpp
         LIBS pluginmrp_core)
mrp_test(call_outcome_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_outcome_test.cpp
         LIBS pluginmrp_core)
