# The host's HTTP front server against careless and hostile clients on raw sockets.
include(${CMAKE_CURRENT_LIST_DIR}/e2e/support.cmake)

# The table of raw requests and the framing each must get, with what Boost.Beast's parser alone
# makes of them (in a translation unit of its own: Beast's asio and the standalone asio do not
# meet in one). Used by the parser's unit test too.
find_package(Boost 1.74 REQUIRED)
add_library(mrp_http_cases STATIC ${CMAKE_CURRENT_LIST_DIR}/http/RawRequestCases.cpp
            ${CMAKE_CURRENT_LIST_DIR}/http/BeastFraming.cpp)
target_include_directories(mrp_http_cases PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(mrp_http_cases PRIVATE Boost::headers)
mrp_test(host_http_framing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_http_framing_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/http/RawHttpClient.cpp
         LIBS mukvz_host_core mrp_http_cases)
# The front server against careless and hostile clients, by subject; the fixture is
# http/HttpClientsFixture.h.
foreach(subject slow_clients requests limits)
  mrp_test(host_http_${subject}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_http_${subject}_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/http/RawHttpClient.cpp
           LIBS mukvz_host_core mrp_e2e_support)
endforeach()

# mukvz-host as a process against curl and a second host on its port.
if(TARGET mrp_e2e_system)
  find_program(MRP_CURL curl REQUIRED)
  mrp_test(host_http_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_http_process_test.cpp
           LIBS mrp_paho_sanitizer_options mrp_e2e_system)
  target_compile_definitions(host_http_process_test PRIVATE MRP_CURL_PATH="${MRP_CURL}")
endif()
