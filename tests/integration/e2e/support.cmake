# Helpers for tests that run real processes: child processes on pipes, a mosquitto broker of the
# test's own with its command-line clients, the files of a TLS listener with a password file, an
# MQTT probe, a gate that makes a broker one of MQTT 3.1.1 only, an HTTP probe and a log capture.
include_guard(GLOBAL)

find_program(MRP_MOSQUITTO mosquitto PATHS /usr/sbin /usr/local/sbin REQUIRED)
find_program(MRP_MOSQUITTO_PUB mosquitto_pub REQUIRED)
find_program(MRP_MOSQUITTO_SUB mosquitto_sub REQUIRED)
find_program(MRP_MOSQUITTO_PASSWD mosquitto_passwd REQUIRED)
find_program(MRP_OPENSSL openssl REQUIRED)

add_library(mrp_e2e_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/HttpProbe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MosquittoBroker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttProbe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttVersionGate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TlsBrokerFiles.cpp)
target_include_directories(mrp_e2e_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(mrp_e2e_support PUBLIC mrp_test_support
  Poco::Foundation Poco::Net PahoMqttCpp::paho-mqttpp3 Threads::Threads)
target_compile_definitions(mrp_e2e_support PRIVATE
  MRP_MOSQUITTO_PATH="${MRP_MOSQUITTO}"
  MRP_MOSQUITTO_PUB_PATH="${MRP_MOSQUITTO_PUB}"
  MRP_MOSQUITTO_SUB_PATH="${MRP_MOSQUITTO_SUB}"
  MRP_MOSQUITTO_PASSWD_PATH="${MRP_MOSQUITTO_PASSWD}"
  MRP_OPENSSL_PATH="${MRP_OPENSSL}")
