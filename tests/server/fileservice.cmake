# The file service's HTTP tests read the service's log lines through the fake log
# server's driver.
if(TARGET server_test_fileservice_http)
  target_sources(server_test_fileservice_http PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../b1/support_fakelogserver.cpp)
endif()
# Their answers are checked against the served OpenAPI document by the JSON schema
# validator of the REST tests (npm, installed by scripts/setup into the build folder).
if(TARGET server_test_fileservice_http)
  target_compile_definitions(server_test_fileservice_http PRIVATE
    TS_NODE_MODULES="${CMAKE_BINARY_DIR}/swagger-ui/node_modules"
    TS_REST_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../rest")
endif()
