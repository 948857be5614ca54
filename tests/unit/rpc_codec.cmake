mrp_test(rpc_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_codec_test.cpp LIBS mrp_rpc LABELS rpc)
