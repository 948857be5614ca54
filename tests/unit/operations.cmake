# The one list of the operations that the plugin and the simulator share.
mrp_test(operations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/operations_test.cpp
         LIBS mrp_operations mrp_rpc)
