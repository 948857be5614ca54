# The RPC client against the scriptable loopback test server.
foreach(program rpc_calls_test rpc_caller_path_test rpc_frame_stall_test rpc_link_test
                rpc_resilience_test rpc_shutdown_test)
  mrp_test(${program} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp
           LIBS mrp_rpc mrp_test_support LABELS rpc)
endforeach()
# The RPC client against peers that fall silent: packets dropped with nftables inside a network
# namespace of the test's own (skipped where that cannot be had), or a full listen queue.
mrp_test(rpc_dead_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_dead_peer_test.cpp
         LIBS mrp_rpc mrp_test_support LABELS netns)
# Small and long calls from many threads against a plain blocking echo server that closes the link
# now and then (the short run of mrp-rpc-soak).
mrp_test(rpc_mixture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_mixture_test.cpp
         LIBS mrp_rpc mrp_test_support LABELS rpc)
# The plain blocking echo server of the benchmark and the soak mixture.
mrp_test(blocking_echo_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blocking_echo_server_test.cpp
         LIBS mrp_rpc mrp_test_support LABELS rpc)
