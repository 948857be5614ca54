mrp_test(plugin_bus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_bus_test.cpp LIBS pluginmrp_core)
mrp_test(plugin_mqtt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_mqtt_test.cpp LIBS pluginmrp_core)
