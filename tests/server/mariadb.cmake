# One throwaway MariaDB server for the database tests of a ctest run: the fixture test
# "server.mariadb.start" starts it before the first of them, "server.mariadb.stop" stops
# it after the last, also when tests fail. The tests find it through TS_MARIADB_DIR.
set(TS_MARIADB_DIR ${CMAKE_CURRENT_BINARY_DIR}/mariadb)
add_test(NAME server.mariadb.start COMMAND ${TS_SCRIPTS_DIR}/mariadb-throwaway start ${TS_MARIADB_DIR})
set_tests_properties(server.mariadb.start PROPERTIES FIXTURES_SETUP mariadb TIMEOUT 180)
add_test(NAME server.mariadb.stop COMMAND ${TS_SCRIPTS_DIR}/mariadb-throwaway stop ${TS_MARIADB_DIR})
set_tests_properties(server.mariadb.stop PROPERTIES FIXTURES_CLEANUP mariadb TIMEOUT 60)
foreach(t server_test_db)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE TS_MARIADB_DIR="${TS_MARIADB_DIR}")
  endif()
endforeach()
