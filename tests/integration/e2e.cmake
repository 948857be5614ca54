# End-to-end tests: a mosquitto broker, sma-sim and mukvz-host as separate processes, driven over
# HTTP, MQTT and the host's standard input.
include(${CMAKE_CURRENT_LIST_DIR}/e2e/support.cmake)
add_library(mrp_e2e_system STATIC
  ${CMAKE_CURRENT_LIST_DIR}/e2e/FrontEnds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/HostProcess.cpp)
target_link_libraries(mrp_e2e_system PUBLIC mrp_e2e_support Poco::JSON)
target_compile_definitions(mrp_e2e_system PUBLIC
  MRP_HOST_PATH="$<TARGET_FILE:mukvz-host>"
  MRP_PLUGIN_PATH="$<TARGET_FILE:pluginmrp>"
  MRP_SIM_PATH="$<TARGET_FILE:sma-sim>")
add_dependencies(mrp_e2e_system mukvz-host pluginmrp sma-sim)

mrp_test(e2e_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_session_test.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system)
mrp_test(host_bus_output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_bus_output_test.cpp
         LIBS mrp_e2e_system mukvz_host_core)
mrp_test(host_sma_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_sma_address_test.cpp
         LIBS mrp_e2e_system mukvz_host_core)
mrp_test(host_oversize_call_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_oversize_call_test.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system)
mrp_test(e2e_faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_faults_test.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system)
mrp_test(host_mqtt_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_mqtt_tls_test.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system mukvz_host_core)
# Two hosts behind Debian's haproxy with the recipe in packaging/haproxy.
find_program(MRP_HAPROXY haproxy PATHS /usr/sbin REQUIRED)
find_program(MRP_CURL curl REQUIRED)
mrp_test(host_balancer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_balancer_test.cpp
         LIBS mrp_e2e_system)
target_compile_definitions(host_balancer_test PRIVATE
  MRP_HAPROXY_PATH="${MRP_HAPROXY}" MRP_CURL_PATH="${MRP_CURL}"
  MRP_HAPROXY_RECIPE="${PROJECT_SOURCE_DIR}/packaging/haproxy/mukvz-host.cfg")
mrp_test(host_check_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_check_config_test.cpp
         LIBS mrp_e2e_system)
mrp_test(host_messages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_messages_test.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system)
# mukvz-host against a hung or slow SMA micro service, with crowds of raw-socket clients.
mrp_test(host_hung_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_hung_service_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/http/HttpCrowd.cpp ${CMAKE_CURRENT_LIST_DIR}/http/RawHttpClient.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system)
# MQTT commands under load, to a slow and to a hung service, a stop while they run, and two hosts
# in one share group.
mrp_test(host_mqtt_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_mqtt_load_test.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system mukvz_host_core)
mrp_test(host_mqtt_share_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_mqtt_share_test.cpp
         LIBS mrp_paho_sanitizer_options mrp_e2e_system)
