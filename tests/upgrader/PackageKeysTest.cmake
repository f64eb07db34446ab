# The configure-time check of the package key file: well-formed files of
# Ed25519 public keys pass, anything else stops the configuration with a
# message naming the file, the line and the fault. The keys are made here,
# in this test's own folder, which is removed at the end.
#
#   cmake -DSOURCE_DIR=<repo> -DOPENSSL=<openssl> -DWORK_DIR=<dir> -P PackageKeysTest.cmake
cmake_minimum_required(VERSION 3.25)

set(script ${SOURCE_DIR}/cmake/PackageKeys.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(CHMOD ${WORK_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(failures 0)

function(make_key name algorithm)
  execute_process(COMMAND ${OPENSSL} genpkey -algorithm ${algorithm} ${ARGN}
    -out ${WORK_DIR}/${name}.key COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${OPENSSL} pkey -in ${WORK_DIR}/${name}.key -pubout
    OUTPUT_VARIABLE pub COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${WORK_DIR}/${name}.key private)
  set(${name}_pub "${pub}" PARENT_SCOPE)
  set(${name}_key "${private}" PARENT_SCOPE)
endfunction()
make_key(a ed25519)
make_key(b ed25519)
make_key(ec EC -pkeyopt ec_paramgen_curve:P-256)
string(REGEX REPLACE "\n([A-Za-z0-9+/]+=)\n" "\nMCowBQYDK2VwAyEA\n" cut_pub "${a_pub}")
string(REPLACE "MCowBQYDK2VwAyEA" "MCowBQYDK2VwAyEA!" bad_char_pub "${a_pub}")
string(REPLACE "-----END PUBLIC KEY-----\n" "" unterminated_pub "${a_pub}")

function(check name content expected_result expected_message)
  set(file ${WORK_DIR}/${name}.pem)
  if(NOT name STREQUAL "MissingFile")
    file(WRITE ${file} "${content}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DUPGRADER_PACKAGE_KEYS=${file} -P ${script}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "\n" " " flat "${output}")
  string(REGEX REPLACE "  +" " " flat "${flat}")
  if(expected_result EQUAL 0 AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: refused a well-formed file:\n${output}")
  elseif(NOT expected_result EQUAL 0 AND result EQUAL 0)
    message(SEND_ERROR "${name}: accepted a malformed file")
  elseif(NOT flat MATCHES "${expected_message}")
    message(SEND_ERROR "${name}: message does not match \"${expected_message}\":\n${output}")
  else()
    message(STATUS "${name}: ok")
    return()
  endif()
  math(EXPR count "${failures} + 1")
  set(failures ${count} PARENT_SCOPE)
endfunction()

check(OneKey "${a_pub}" 0 "OneKey.pem: 1 Ed25519 public key")
check(TwoKeysWithComments "# release key 2026\n${a_pub}\n# release key 2027\r\n${b_pub}" 0
  "TwoKeysWithComments.pem: 2 Ed25519 public key")
check(MissingFile "" 1 "UPGRADER_PACKAGE_KEYS: .*MissingFile.pem: no such file")
check(NoKey "# nothing but a comment\n" 1 "NoKey.pem: holds no public key")
check(PrivateKey "${a_key}" 1 "PrivateKey.pem:1: a private key")
check(PrivateKeyBesideAPublicKey "${a_pub}${b_key}" 1 "PrivateKeyBesideAPublicKey.pem:4: a private key")
check(NotEd25519 "${ec_pub}" 1 "NotEd25519.pem:1: not an Ed25519 public key")
check(CutShort "${cut_pub}" 1 "CutShort.pem:1: the key is 16 base64 characters long")
check(NotBase64 "${bad_char_pub}" 1 "NotBase64.pem:2: .* is not base64 text inside the key of line 1")
check(Unterminated "${unterminated_pub}" 1 "Unterminated.pem:1: the key has no \"-----END PUBLIC KEY-----\" line")
check(TextOutsideAKey "release keys\n${a_pub}" 1 "TextOutsideAKey.pem:1: expected \"-----BEGIN PUBLIC KEY-----\"")
check(SameKeyTwice "${a_pub}${a_pub}" 1 "SameKeyTwice.pem:4: the same key is listed twice")

# The same check stops a real configuration of the project.
file(WRITE ${WORK_DIR}/configure-keys.pem "${a_pub}${ec_pub}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/configure
    -DVEXO_BUILD_TESTS=OFF -DUPGRADER_PACKAGE_KEYS=${WORK_DIR}/configure-keys.pem
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "\n" " " flat "${output}")
string(REGEX REPLACE "  +" " " flat "${flat}")
if(result EQUAL 0 OR NOT flat MATCHES "configure-keys.pem:4: not an Ed25519 public key")
  message(SEND_ERROR "configuring with a malformed key file did not fail as it should:\n${output}")
  math(EXPR failures "${failures} + 1")
else()
  message(STATUS "ConfigureProject: ok")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} package key file checks failed")
endif()
