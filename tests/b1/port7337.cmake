# Tests of the logging client's fixed log server port 7337: one executable, its tests
# under the resource lock port7337 (they bind the port themselves).
add_executable(b1_fixedport ${CMAKE_CURRENT_SOURCE_DIR}/fixedport_startup.cpp ${support})
target_include_directories(b1_fixedport PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(b1_fixedport PRIVATE b1log xjson GTest::gmock GTest::gtest_main Threads::Threads)
target_compile_definitions(b1_fixedport PRIVATE
  TS_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
  TS_SCRIPTS_DIR="${TS_SCRIPTS_DIR}"
  TS_PYTHON="${TS_PYTHON}")
gtest_discover_tests(b1_fixedport TEST_PREFIX "b1." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK port7337)
