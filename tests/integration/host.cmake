# The host's parts, in-process: options, log lines, the bus, the HTTP front server on loopback and
# the Paho transport against a broker of the test's own.
include(${CMAKE_CURRENT_LIST_DIR}/e2e/support.cmake)
mrp_test(host_parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_parts_test.cpp
         LIBS mukvz_host_core mrp_e2e_support)
mrp_test(host_status_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_status_text_test.cpp
         LIBS mukvz_host_core)
mrp_test(host_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_http_test.cpp
         LIBS mukvz_host_core mrp_e2e_support)
mrp_test(host_mqtt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_mqtt_test.cpp
         LIBS mrp_paho_sanitizer_options mukvz_host_core mrp_e2e_support mrp_test_support)
mrp_test(host_mqtt_alloc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_mqtt_alloc_test.cpp
         LIBS mrp_paho_sanitizer_options mukvz_host_core mrp_e2e_support mrp_failing_allocator)
mrp_test(host_mqtt_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_mqtt_options_test.cpp
         LIBS mukvz_host_core mrp_test_support)
mrp_test(host_stdout_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_stdout_capture_test.cpp
         LIBS mukvz_host_core mrp_e2e_support)
# mukvz-host as a process under a service manager's signals, journal and notify socket.
if(TARGET mrp_e2e_system)
  mrp_test(host_operation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_operation_test.cpp
           LIBS mrp_paho_sanitizer_options mrp_e2e_system)
endif()
