# The host's choice of the plugin module when --plugin is not given.
mrp_test(plugin_path_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_path_test.cpp
         LIBS mukvz_host_core)
target_compile_definitions(plugin_path_test PRIVATE ${MRP_MODULE_LOCATION_DEFINITIONS})
