# The host's pure helpers, without sockets.
mrp_test(host_message_summary_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_message_summary_test.cpp
         LIBS mukvz_host_core)
mrp_test(host_delivery_pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_delivery_pool_test.cpp
         LIBS mukvz_host_core)
