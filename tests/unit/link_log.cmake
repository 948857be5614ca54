# The schedule of the link's log lines.
mrp_test(link_log_schedule_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_log_schedule_test.cpp
         LIBS pluginmrp_core)
