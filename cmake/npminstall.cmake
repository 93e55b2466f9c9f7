# cmake -DNPM=<npm> -DDIR=<folder> -DPACKAGE=<name> -P npminstall.cmake
# Installs the npm package into DIR/node_modules unless it is there already.
set(marker ${DIR}/node_modules/${PACKAGE}/package.json)
if(EXISTS ${marker})
  return()
endif()
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${NPM} install --silent --no-audit --no-fund --prefix ${DIR} ${PACKAGE}
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${marker})
  message(FATAL_ERROR "npm could not install ${PACKAGE} into ${DIR} (exit ${rc}); is the npm "
                      "registry reachable? scripts/setup installs it too.")
endif()
