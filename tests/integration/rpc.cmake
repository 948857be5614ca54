# The RPC client against the scriptable loopback test server.
mrp_test(rpc_calls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_calls_test.cpp
         LIBS mrp_rpc mrp_test_support LABELS rpc)
