mrp_test(plugin_lifecycle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_lifecycle_test.cpp
         LIBS pluginmrp_core)
mrp_test(plugin_inflight_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_inflight_test.cpp
         LIBS pluginmrp_core mrp_test_support)
mrp_test(plugin_rpc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_rpc_test.cpp
         LIBS pluginmrp_core mrp_test_support)
