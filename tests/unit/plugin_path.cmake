# The host's choice of the plugin module when --plugin is not given.
if(TARGET mukvz_host_core)
  mrp_test(plugin_path_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_path_test.cpp
           LIBS mukvz_host_core)
  target_compile_definitions(plugin_path_test PRIVATE
    MRP_MODULE_FILE_NAME="$<TARGET_FILE_NAME:pluginmrp>"
    MRP_MODULE_DIR_FROM_BINDIR="${MRP_MODULE_DIR_FROM_BINDIR}"
    MRP_MODULE_INSTALL_DIR_FULL="${CMAKE_INSTALL_PREFIX}/${MRP_MODULE_INSTALL_DIR}")
endif()
