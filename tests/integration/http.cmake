# The host's HTTP front server against careless and hostile clients on raw sockets.
include(${CMAKE_CURRENT_LIST_DIR}/e2e/support.cmake)
mrp_test(host_http_clients_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_http_clients_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/http/RawHttpClient.cpp
         LIBS mukvz_host_core mrp_e2e_support)

# mukvz-host as a process against curl and a second host on its port.
if(TARGET mrp_e2e_system)
  find_program(MRP_CURL curl REQUIRED)
  mrp_test(host_http_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_http_process_test.cpp
           LIBS mrp_paho_sanitizer_options mrp_e2e_system)
  target_compile_definitions(host_http_process_test PRIVATE MRP_CURL_PATH="${MRP_CURL}")
endif()
