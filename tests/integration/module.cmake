mrp_test(module_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_load_test.cpp
         LIBS MuKVZCommon MuKVZPlugins ${CMAKE_DL_LIBS})
target_compile_definitions(module_load_test PRIVATE MRP_PLUGIN_PATH="$<TARGET_FILE:pluginmrp>")
add_dependencies(module_load_test pluginmrp)
