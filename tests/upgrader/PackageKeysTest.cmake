# The build-time check of the package key file, by package-keys, the one
# key-file reader of the build and the package tool: well-formed files of
# Ed25519 public keys pass and compile in the bytes OpenSSL reads; anything
# else, a weak key above all, stops the build with a message naming the
# file, the line and the fault. The keys are made here, in this test's own
# folder, which is removed at the end.
#
#   cmake -DSOURCE_DIR=<repo> -DOPENSSL=<openssl> -DPROGRAM=<package-keys>
#         [-DTOOLCHAIN=<file>] -DWORK_DIR=<dir> -P PackageKeysTest.cmake
cmake_minimum_required(VERSION 3.25)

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
# Text that an older reader took for a key: a "=" inside the base64, a
# blank line inside the block, and a key whose BEGIN line lost a dash.
string(REPLACE "MCowBQYDK2VwAyEA" "MCowBQYD=K2VwAyEA" equals_pub "${a_pub}")
string(REPLACE "MCowBQYDK2VwAyEA" "MCowBQYDK2Vw\n\nAyEA" blank_line_pub "${a_pub}")
string(REPLACE "-----BEGIN" "----BEGIN" cut_begin_pub "${a_pub}")

# Weak keys: public points, written out (nobody holds a private key for
# them). Under each, a forged signature verifies for any package.
function(weak_key name raw_base64)
  set(${name} "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA${raw_base64}\n-----END PUBLIC KEY-----\n"
    PARENT_SCOPE)
endfunction()
weak_key(zero_pub "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")       # y = 0, order 4
weak_key(identity_pub "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")   # the neutral point
weak_key(order8_pub "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=")     # a point of order 8
weak_key(non_canonical_pub "8P///////////////////////////////////////38=")  # y = p + 3
set(weak "is a weak key|a weak key")

function(check name content expected_result expected_message)
  set(file ${WORK_DIR}/${name}.pem)
  if(name STREQUAL "Fifo")
    execute_process(COMMAND mkfifo ${file} COMMAND_ERROR_IS_FATAL ANY)
  elseif(NOT name STREQUAL "MissingFile")
    file(WRITE ${file} "${content}")
  endif()
  execute_process(COMMAND ${PROGRAM} ${file}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "\n" " " flat "${output}")
  if(expected_result EQUAL 0 AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: refused a well-formed file:\n${output}")
  elseif(NOT expected_result EQUAL 0 AND NOT result EQUAL 1)
    message(SEND_ERROR "${name}: accepted a malformed file (exit status ${result}):\n${output}")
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
check(Fifo "" 1 "Fifo.pem is a FIFO, not a regular file")
check(NoKey "# nothing but a comment\n" 1 "NoKey.pem: holds no public key")
check(PrivateKey "${a_key}" 1 "PrivateKey.pem:1: a private key")
check(PrivateKeyBesideAPublicKey "${a_pub}${b_key}" 1 "PrivateKeyBesideAPublicKey.pem:4: a private key")
check(NotEd25519 "${ec_pub}" 1 "NotEd25519.pem:1: not an Ed25519 public key")
check(CutShort "${cut_pub}" 1 "CutShort.pem:1: not a public key \\(OpenSSL: ")
check(NotBase64 "${bad_char_pub}" 1 "NotBase64.pem:1: a damaged PEM block \\(OpenSSL: bad base64 decode\\)")
check(Unterminated "${unterminated_pub}" 1 "Unterminated.pem:1: a damaged PEM block \\(OpenSSL: ")
check(TextOutsideAKey "release keys\n${a_pub}" 1 "TextOutsideAKey.pem:1: expected \"-----BEGIN PUBLIC KEY-----\"")
check(SameKeyTwice "${a_pub}${a_pub}" 1 "SameKeyTwice.pem:4: the same key is listed twice \\(first at line 1\\)")
check(EqualsInsideTheBase64 "${equals_pub}" 1 "EqualsInsideTheBase64.pem:1: a damaged PEM block")
check(BlankLineInsideAKey "${blank_line_pub}" 1 "BlankLineInsideAKey.pem:1: the key.s block carries PEM headers")
check(DamagedBlockAmongGoodKeys "${a_pub}${bad_char_pub}${b_pub}" 1
  "DamagedBlockAmongGoodKeys.pem:4: a damaged PEM block")
check(BeginLineCutBeforeAGoodKey "${cut_begin_pub}${b_pub}" 1
  "BeginLineCutBeforeAGoodKey.pem:1: expected \"-----BEGIN PUBLIC KEY-----\"")
check(AllZeroKey "${a_pub}${zero_pub}" 1 "AllZeroKey.pem:4: ${weak}")
check(Identity "${identity_pub}" 1 "Identity.pem:1: ${weak}")
check(SmallOrderPoint "${a_pub}${order8_pub}" 1 "SmallOrderPoint.pem:4: ${weak}.*small order")
check(NotCanonical "${non_canonical_pub}" 1 "NotCanonical.pem:1: ${weak}.*not the canonical encoding")

# The bytes compiled in are those that OpenSSL reads from the same file.
execute_process(COMMAND ${PROGRAM} --source ${WORK_DIR}/table.cpp ${WORK_DIR}/TwoKeysWithComments.pem
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
file(READ ${WORK_DIR}/table.cpp table)
string(REGEX MATCHALL "0x[0-9a-f][0-9a-f]" table_bytes "${table}")
string(REPLACE "0x" "" table_bytes "${table_bytes}")
string(REPLACE ";" "" table_bytes "${table_bytes}")
set(openssl_bytes "")
foreach(name a b)
  file(WRITE ${WORK_DIR}/${name}.pub "${${name}_pub}")
  execute_process(COMMAND ${OPENSSL} pkey -pubin -in ${WORK_DIR}/${name}.pub -outform DER
    -out ${WORK_DIR}/${name}.der COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${WORK_DIR}/${name}.der der HEX)
  string(SUBSTRING "${der}" 24 64 raw)
  string(APPEND openssl_bytes "${raw}")
endforeach()
if(NOT table_bytes STREQUAL openssl_bytes)
  message(SEND_ERROR "the key table holds other bytes than OpenSSL reads:\n${table}")
  math(EXPR failures "${failures} + 1")
else()
  message(STATUS "TableHoldsTheBytesOpenSslReads: ok")
endif()

# A router built with the release key and a weak key beside it is refused
# when it is built: nothing of the upgrader is linked.
file(WRITE ${WORK_DIR}/release-and-weak.pem "# release key\n${a_pub}${zero_pub}")
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain --toolchain ${TOOLCHAIN})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja ${toolchain}
    -DVEXO_BUILD_TESTS=OFF -DUPGRADER_PACKAGE_KEYS=${WORK_DIR}/release-and-weak.pem
  RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE configure_errors)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target upgrader
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "\n" " " flat "${output}")
if(NOT configured EQUAL 0)
  message(SEND_ERROR "the project did not configure:\n${configure_errors}")
  math(EXPR failures "${failures} + 1")
elseif(result EQUAL 0 OR EXISTS ${WORK_DIR}/build/upgrader/upgrader
       OR NOT flat MATCHES "release-and-weak.pem:5: ${weak}")
  message(SEND_ERROR "building the router with a weak key did not fail as it should:\n${output}")
  math(EXPR failures "${failures} + 1")
else()
  message(STATUS "RouterWithAWeakKeyIsNotBuilt: ok")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} package key file checks failed")
endif()
