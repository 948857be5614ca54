# The HTTP server's pure parsers (head and chunked body), without sockets.
mrp_test(http_parser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_parser_test.cpp
         LIBS mukvz_host_core)
