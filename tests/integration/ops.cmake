# The link's life as the client reports it, and the plugin's log lines, health and metrics.
mrp_test(rpc_observer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_observer_test.cpp
         LIBS mrp_rpc mrp_test_support LABELS rpc)
mrp_test(plugin_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_ops_test.cpp
         LIBS pluginmrp_core mrp_test_support)
