# The link's life as the client reports it, and the plugin's log lines, health and metrics.
mrp_test(rpc_observer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_observer_test.cpp
         LIBS mrp_rpc mrp_test_support LABELS rpc)
mrp_test(plugin_operator_routes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_operator_routes_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/plugin_metrics_test.cpp
         LIBS pluginmrp_core mrp_test_support)
# What a failed call means, for the metrics and the host's HTTP answer, from calls that really fail.
mrp_test(call_failure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_failure_test.cpp
         LIBS pluginmrp_core mukvz_host_core mrp_test_support)
mrp_test(module_exports_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_exports_test.cpp
         LIBS ${CMAKE_DL_LIBS})
target_compile_definitions(module_exports_test PRIVATE MRP_PLUGIN_PATH="$<TARGET_FILE:pluginmrp>")
add_dependencies(module_exports_test pluginmrp)
# Through the host's HTTP server and log, with the simulator and the host as processes.
if(TARGET mrp_e2e_system)
  mrp_test(e2e_operator_routes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_operator_routes_test.cpp
           LIBS mrp_paho_sanitizer_options mrp_e2e_system)
endif()
