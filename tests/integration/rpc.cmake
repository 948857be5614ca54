# The RPC client against the scriptable loopback test server.
foreach(program rpc_calls_test rpc_link_test rpc_resilience_test rpc_shutdown_test)
  mrp_test(${program} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp
           LIBS mrp_rpc mrp_test_support LABELS rpc)
endforeach()
