# The list of known origin builds of /usr/bin/zadu (see origin-builds.txt for
# its format), read and checked at configure time and turned into a header.
#
# Also a script that only checks a list:
#   cmake -DUPGRADER_ORIGIN_BUILDS=<list> -P cmake/OriginBuilds.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/VexoLines.cmake)

set(VEXO_ORIGIN_1889_COUNT 2)
set(VEXO_ORIGIN_19XX_COUNT 7)

# vexo_read_origin_builds(<list> <out-1889> <out-19xx>)
# Sets the two out variables to the list's digests in file order; stops the
# configuration with a message naming the file and line when the list is
# malformed.
function(vexo_read_origin_builds list out1889 out19xx)
  set(where "UPGRADER_ORIGIN_BUILDS: ${list}")
  if(NOT EXISTS "${list}" OR IS_DIRECTORY "${list}")
    message(FATAL_ERROR "${where}: no such file; name the list of known origin builds of /usr/bin/zadu")
  endif()
  file(READ "${list}" text)
  set(digests1889 "")
  set(digests19xx "")
  set(number 0)
  while(NOT "${text}" STREQUAL "")
    vexo_take_line(text line)
    math(EXPR number "${number} + 1")
    if("${line}" STREQUAL "" OR "${line}" MATCHES "^#")
      continue()
    endif()
    if(NOT "${line}" MATCHES "^(1\\.8\\.8\\.9|1\\.9)[ \t]+([^ \t]+)$")
      message(FATAL_ERROR "${where}:${number}: expected \"1.8.8.9 <digest>\" or \"1.9 <digest>\", found \"${line}\"")
    endif()
    set(branch "${CMAKE_MATCH_1}")
    set(digest "${CMAKE_MATCH_2}")
    string(LENGTH "${digest}" length)
    if(NOT length EQUAL 40 OR NOT "${digest}" MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "${where}:${number}: digest \"${digest}\" is not 40 hexadecimal characters")
    endif()
    # The program's digest is compared as lowercase text: an uppercase digest
    # could never match.
    if(NOT "${digest}" MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "${where}:${number}: digest \"${digest}\" has uppercase letters; write it in lowercase")
    endif()
    if("${branch}" STREQUAL "1.8.8.9")
      list(APPEND digests1889 "${digest}")
    else()
      list(APPEND digests19xx "${digest}")
    endif()
  endwhile()
  list(LENGTH digests1889 count1889)
  list(LENGTH digests19xx count19xx)
  if(NOT count1889 EQUAL VEXO_ORIGIN_1889_COUNT OR NOT count19xx EQUAL VEXO_ORIGIN_19XX_COUNT)
    message(FATAL_ERROR "${where}: lists ${count1889} 1.8.8.9 and ${count19xx} 1.9 digests; "
                        "exactly ${VEXO_ORIGIN_1889_COUNT} 1.8.8.9 and ${VEXO_ORIGIN_19XX_COUNT} 1.9 digests are required")
  endif()
  set(${out1889} "${digests1889}" PARENT_SCOPE)
  set(${out19xx} "${digests19xx}" PARENT_SCOPE)
endfunction()

# vexo_write_origin_builds_header(<list> <header>)
# Writes the checked digests as the tables of the origin checks; the header is
# rewritten only when its content changes.
function(vexo_write_origin_builds_header list header)
  vexo_read_origin_builds("${list}" digests1889 digests19xx)
  set(table1889 "")
  foreach(digest IN LISTS digests1889)
    string(APPEND table1889 "    \"${digest}\",\n")
  endforeach()
  set(table19xx "")
  foreach(digest IN LISTS digests19xx)
    string(APPEND table19xx "    \"${digest}\",\n")
  endforeach()
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT
"// Generated at configure time from
//   @list@
// Edit that list, or configure another with -DUPGRADER_ORIGIN_BUILDS=<list>.
#pragma once

namespace vexo::upgrader::utils::sha1 {

// SHA-1 digest texts of the known origin builds of /usr/bin/zadu, in the
// order the origin checks compare them.
inline constexpr const char* kOrigin1889Digests[@VEXO_ORIGIN_1889_COUNT@] = {
@table1889@};
inline constexpr const char* kOrigin19xxDigests[@VEXO_ORIGIN_19XX_COUNT@] = {
@table19xx@};

}  // namespace vexo::upgrader::utils::sha1
")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED UPGRADER_ORIGIN_BUILDS)
    message(FATAL_ERROR "usage: cmake -DUPGRADER_ORIGIN_BUILDS=<list> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  vexo_read_origin_builds("${UPGRADER_ORIGIN_BUILDS}" digests1889 digests19xx)
  message(STATUS "${UPGRADER_ORIGIN_BUILDS}: a well-formed list of origin builds")
endif()
