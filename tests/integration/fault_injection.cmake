# Faults under load: many callers through the plugin against the test server, which injects faults.
mrp_test(fault_injection_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_injection_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/fault_injection/load_callers.cpp
         LIBS pluginmrp_core mrp_test_support LABELS fault)
target_include_directories(fault_injection_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
