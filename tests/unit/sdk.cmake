mrp_test(sdk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_test.cpp LIBS MuKVZCommon MuKVZPlugins Poco::JSON)
