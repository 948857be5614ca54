# The documents held to the code: the API documents in docs/ to the operations list and the MQTT
# topics, README.md and the manual pages to the programs' --help, the README's metrics list to
# the metrics route of a running host.
find_package(yaml-cpp REQUIRED)
mrp_test(doc_agreement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/doc_agreement_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/docs/DocText.cpp
         LIBS mrp_e2e_system pluginmrp_core yaml-cpp)
target_include_directories(doc_agreement_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(doc_agreement_test PRIVATE MRP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
