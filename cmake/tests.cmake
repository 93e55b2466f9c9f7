# ts_gtest_folder(<libs...>): every test_*.cpp in the calling folder becomes its own
# GoogleTest executable, linked with the given libraries and registered with CTest.
# Further *.cmake files in the folder are included for tests of another shape
# (whole-program runs, Python peers).
function(ts_gtest_folder)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${area}_${name})
    add_executable(${target} ${src} ${support})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      TS_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      TS_SCRIPTS_DIR="${TS_SCRIPTS_DIR}"
      TS_PYTHON="${TS_PYTHON}")
    # TS_TEST_PROPERTIES_<target>, set by the folder before this call: further test
    # properties of that program's tests (a CTest fixture they need, for one).
    gtest_discover_tests(${target} TEST_PREFIX "${area}." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ${TS_TEST_PROPERTIES_${target}})
  endforeach()
  file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(f ${extra})
    include(${f})
  endforeach()
endfunction()
