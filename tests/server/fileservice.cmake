# The file service's HTTP tests read the service's log lines through the fake log
# server's driver.
if(TARGET server_test_fileservice_http)
  target_sources(server_test_fileservice_http PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../b1/support_fakelogserver.cpp)
endif()
