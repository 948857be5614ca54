# Faults under load: many callers through the plugin against a fault-injecting loopback server.
mrp_test(fault_injection_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_injection_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/fault_injection/fault_server.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/fault_injection/load_callers.cpp
         LIBS pluginmrp_core mrp_test_support LABELS fault)
target_include_directories(fault_injection_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
