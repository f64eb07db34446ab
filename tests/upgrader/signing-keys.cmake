# The test run's package keys, made on this machine in a folder of their own
# (never in the repository): first, second and other, each NAME.key (0600)
# and NAME.pub; package-keys.pem lists first and second. Then builds
# upgrader-keyed, the upgrader with those two keys compiled in.
#
#   cmake -DOPENSSL=<openssl> -DSIGNING_DIR=<dir> -DBINARY_DIR=<build> -P signing-keys.cmake
#   cmake -DSIGNING_DIR=<dir> -DREMOVE=ON -P signing-keys.cmake    # removes the folder
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SIGNING_DIR})
if(REMOVE)
  return()
endif()
file(MAKE_DIRECTORY ${SIGNING_DIR})
file(CHMOD ${SIGNING_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(listed "# The test run's keys: first and second.\n")
foreach(name first second other)
  execute_process(COMMAND ${OPENSSL} genpkey -algorithm ed25519 -out ${SIGNING_DIR}/${name}.key
    COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${SIGNING_DIR}/${name}.key PERMISSIONS OWNER_READ OWNER_WRITE)
  execute_process(COMMAND ${OPENSSL} pkey -in ${SIGNING_DIR}/${name}.key -pubout
    -out ${SIGNING_DIR}/${name}.pub COMMAND_ERROR_IS_FATAL ANY)
  if(NOT name STREQUAL "other")
    file(READ ${SIGNING_DIR}/${name}.pub key)
    string(APPEND listed "${key}")
  endif()
endforeach()
file(WRITE ${SIGNING_DIR}/package-keys.pem "${listed}")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target upgrader-keyed
  COMMAND_ERROR_IS_FATAL ANY)
