# The public keys whose signatures the router accepts on an upgrade package:
# a PEM file of one or more Ed25519 public keys, read and checked at configure
# time and compiled in. Without a file the router checks no signature.
#
# Also a script that checks a file, and with OUTPUT writes the key table:
#   cmake -DUPGRADER_PACKAGE_KEYS=<file> [-DOUTPUT=<source>] -P cmake/PackageKeys.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/VexoLines.cmake)

# The DER header of an Ed25519 public key (SubjectPublicKeyInfo with the
# algorithm 1.3.101.112) is always the same 12 bytes, 16 base64 characters;
# the 32 key bytes follow in 43 characters and one "=".
set(VEXO_ED25519_PREFIX "MCowBQYDK2VwAyEA")
set(VEXO_BASE64_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Sets out to the 32 bytes that the 43 base64 characters encode, as
# comma-separated "0x.." numbers; empty when the last character carries bits
# beyond them (not the canonical encoding of a key).
function(vexo_decode_key_bytes text out)
  set(bits 0)
  set(count 0)
  set(bytes "")
  foreach(i RANGE 0 42)
    string(SUBSTRING "${text}" ${i} 1 c)
    string(FIND "${VEXO_BASE64_ALPHABET}" "${c}" value)
    math(EXPR bits "(${bits} << 6) | ${value}")
    math(EXPR count "${count} + 6")
    if(count GREATER_EQUAL 8)
      math(EXPR count "${count} - 8")
      math(EXPR byte "(${bits} >> ${count}) & 255" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR bits "${bits} & ((1 << ${count}) - 1)")
      list(APPEND bytes "${byte}")
    endif()
  endforeach()
  if(NOT bits EQUAL 0)
    set(bytes "")
  endif()
  string(REPLACE ";" ", " bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# vexo_read_package_keys(<file> <out>)
# Sets out to the keys in file order, each as comma-separated bytes, joined
# by "|"; stops the configuration with a message naming the file, the line
# and the fault when the file is not a list of Ed25519 public keys.
function(vexo_read_package_keys file out)
  set(where "UPGRADER_PACKAGE_KEYS: ${file}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${where}: no such file; name a PEM file of the Ed25519 public keys that sign upgrade packages")
  endif()
  file(READ "${file}" text)
  set(keys "")
  set(bodies "")
  set(number 0)
  set(inside FALSE)
  while(NOT "${text}" STREQUAL "")
    vexo_take_line(text line)
    math(EXPR number "${number} + 1")
    if(NOT inside)
      if("${line}" STREQUAL "" OR "${line}" MATCHES "^#")
        continue()
      endif()
      if("${line}" MATCHES "^-----BEGIN .*PRIVATE KEY-----$")
        message(FATAL_ERROR "${where}:${number}: a private key; this file holds the public keys only (the private key stays offline with the release engineer)")
      endif()
      if(NOT "${line}" STREQUAL "-----BEGIN PUBLIC KEY-----")
        message(FATAL_ERROR "${where}:${number}: expected \"-----BEGIN PUBLIC KEY-----\", a blank line or a # comment, found \"${line}\"")
      endif()
      set(inside TRUE)
      set(start ${number})
      set(body "")
    elseif("${line}" STREQUAL "-----END PUBLIC KEY-----")
      set(inside FALSE)
      string(LENGTH "${body}" length)
      string(FIND "${body}" "${VEXO_ED25519_PREFIX}" at)
      if(NOT at EQUAL 0)
        message(FATAL_ERROR "${where}:${start}: not an Ed25519 public key; packages are signed with Ed25519 keys (upgrade-pack keygen)")
      endif()
      if(NOT length EQUAL 60 OR NOT "${body}" MATCHES "=$")
        message(FATAL_ERROR "${where}:${start}: the key is ${length} base64 characters long; an Ed25519 public key is 60")
      endif()
      string(SUBSTRING "${body}" 16 43 data)
      vexo_decode_key_bytes("${data}" bytes)
      if("${bytes}" STREQUAL "")
        message(FATAL_ERROR "${where}:${start}: the key's base64 text is not canonical")
      endif()
      list(FIND bodies "${body}" seen)
      if(NOT seen EQUAL -1)
        message(FATAL_ERROR "${where}:${start}: the same key is listed twice")
      endif()
      list(APPEND bodies "${body}")
      list(APPEND keys "${bytes}")
    elseif("${line}" MATCHES "^[A-Za-z0-9+/]*=?=?$")
      string(APPEND body "${line}")
    else()
      message(FATAL_ERROR "${where}:${number}: \"${line}\" is not base64 text inside the key of line ${start}")
    endif()
  endwhile()
  if(inside)
    message(FATAL_ERROR "${where}:${start}: the key has no \"-----END PUBLIC KEY-----\" line")
  endif()
  list(LENGTH keys count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${where}: holds no public key")
  endif()
  string(REPLACE ";" "|" keys "${keys}")
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

# vexo_write_package_keys_source(<file or empty> <source>)
# Writes the key table (empty without a file); the source is rewritten only
# when its content changes.
function(vexo_write_package_keys_source file source)
  set(table "")
  set(origin "no key file: packages are not checked for a signature")
  if(NOT "${file}" STREQUAL "")
    vexo_read_package_keys("${file}" keys)
    string(REPLACE "|" ";" keys "${keys}")
    foreach(key IN LISTS keys)
      string(APPEND table "        {{${key}}},\n")
    endforeach()
    set(origin "${file}")
  endif()
  if("${table}" STREQUAL "")
    set(body "    return {};\n")
  else()
    set(body "    return {\n${table}    };\n")
  endif()
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT
"// Generated from
//   @origin@
// Configure another file with -DUPGRADER_PACKAGE_KEYS=<file>.
#include \"upgrader/PackageKeys.h\"

namespace vexo::upgrader {

std::vector<upgradeFile::signature::PublicKey> PackageKeys() {
@body@}

}  // namespace vexo::upgrader
")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED UPGRADER_PACKAGE_KEYS)
    message(FATAL_ERROR "usage: cmake -DUPGRADER_PACKAGE_KEYS=<file> [-DOUTPUT=<source>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  if(DEFINED OUTPUT)
    vexo_write_package_keys_source("${UPGRADER_PACKAGE_KEYS}" "${OUTPUT}")
  else()
    vexo_read_package_keys("${UPGRADER_PACKAGE_KEYS}" keys)
    string(REPLACE "|" ";" keys "${keys}")
    list(LENGTH keys count)
    message(STATUS "${UPGRADER_PACKAGE_KEYS}: ${count} Ed25519 public key(s)")
  endif()
endif()
