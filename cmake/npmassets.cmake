# npm packages of the build folder, installed into <build>/swagger-ui by the build itself
# (scripts/setup puts the same packages there):
#   swagger_ui_assets  swagger-ui-dist: the files of the Swagger UI page TestServer serves
#   openapi_validator  @apidevtools/swagger-parser: what the OpenAPI test checks the served
#                      document with
#   schema_validator   ajv and ajv-formats: what the REST and file service tests check real
#                      answers against the served document's schemas with
# Without npm the packages must be there already, or configuring stops and says what to run.
set(TS_NPM_DIR ${CMAKE_BINARY_DIR}/swagger-ui)
find_program(TS_NPM npm)

function(ts_npm_package target package)
  set(marker ${TS_NPM_DIR}/node_modules/${package}/package.json)
  if(TS_NPM)
    add_custom_command(OUTPUT ${marker}
      COMMAND ${CMAKE_COMMAND} -DNPM=${TS_NPM} -DDIR=${TS_NPM_DIR} -DPACKAGE=${package}
              -P ${PROJECT_SOURCE_DIR}/cmake/npminstall.cmake
      COMMENT "npm package ${package} for ${TS_NPM_DIR}"
      VERBATIM)
  elseif(NOT EXISTS ${marker})
    message(FATAL_ERROR "No npm for ${package}: run scripts/setup ${CMAKE_BINARY_DIR}")
  endif()
  add_custom_target(${target} ALL DEPENDS ${marker})
endfunction()

ts_npm_package(swagger_ui_assets swagger-ui-dist)
ts_npm_package(openapi_validator @apidevtools/swagger-parser)
ts_npm_package(schema_validator ajv)
ts_npm_package(schema_formats ajv-formats)
# One npm at a time in the folder.
add_dependencies(openapi_validator swagger_ui_assets)
add_dependencies(schema_validator openapi_validator)
add_dependencies(schema_formats schema_validator)
