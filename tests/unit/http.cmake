# The host's request parser (Boost.Beast underneath) without sockets, against Beast's parser alone
# on the shared table of raw requests.
mrp_test(http_parser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_parser_test.cpp
         LIBS mukvz_host_core mrp_http_cases)
