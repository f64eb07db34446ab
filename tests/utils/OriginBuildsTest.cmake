# The configure-time check of the list of known origin builds: well-formed
# lists pass, malformed ones stop the configuration with a message naming
# the file, the line and the fault.
#
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<dir> -P OriginBuildsTest.cmake
cmake_minimum_required(VERSION 3.25)

set(script ${SOURCE_DIR}/cmake/OriginBuilds.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)

set(d1 1111111111111111111111111111111111111111)
set(d2 2222222222222222222222222222222222222222)
set(d3 3333333333333333333333333333333333333333)
set(d4 4444444444444444444444444444444444444444)
set(d5 5555555555555555555555555555555555555555)
set(d6 6666666666666666666666666666666666666666)
set(d7 7777777777777777777777777777777777777777)
set(d8 8888888888888888888888888888888888888888)
set(d9 abcdef0123456789abcdef0123456789abcdef01)
set(seven19 "1.9 ${d3}\n1.9 ${d4}\n1.9 ${d5}\n1.9 ${d6}\n1.9 ${d7}\n1.9 ${d8}\n1.9 ${d9}\n")
set(good "1.8.8.9 ${d1}\n1.8.8.9 ${d2}\n${seven19}")

function(check name content expected_result expected_message)
  set(list ${WORK_DIR}/${name}.txt)
  if(NOT name STREQUAL "MissingFile")
    file(WRITE ${list} "${content}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DUPGRADER_ORIGIN_BUILDS=${list} -P ${script}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "\n" " " flat "${output}")
  string(REGEX REPLACE "  +" " " flat "${flat}")
  if(expected_result EQUAL 0 AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: refused a well-formed list:\n${output}")
  elseif(NOT expected_result EQUAL 0 AND result EQUAL 0)
    message(SEND_ERROR "${name}: accepted a malformed list")
  elseif(NOT flat MATCHES "${expected_message}")
    message(SEND_ERROR "${name}: message does not match \"${expected_message}\":\n${output}")
  else()
    message(STATUS "${name}: ok")
    return()
  endif()
  math(EXPR count "${failures} + 1")
  set(failures ${count} PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -DUPGRADER_ORIGIN_BUILDS=${SOURCE_DIR}/cmake/origin-builds.txt -P ${script}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(SEND_ERROR "the repository's list is refused")
  math(EXPR failures "${failures} + 1")
endif()

check(Plain "${good}" 0 "a well-formed list")
check(CommentsTabsAndCarriageReturns
  "# a comment; with [brackets and a ; semicolon\r\n\r\n   \n1.8.8.9\t${d1}\r\n1.8.8.9  ${d2}  \n#\n${seven19}" 0
  "a well-formed list")
string(STRIP "${good}" unterminated)
check(NoFinalLineFeed "${unterminated}" 0 "a well-formed list")

check(UppercaseDigest "1.8.8.9 ${d1}\n1.8.8.9 ABCDEF0123456789ABCDEF0123456789ABCDEF01\n${seven19}" 1
  "UppercaseDigest.txt:2: digest \"ABCDEF0123456789ABCDEF0123456789ABCDEF01\" has uppercase letters; write it in lowercase")
check(ShortDigest "1.8.8.9 111111111111111111111111111111111111111\n1.8.8.9 ${d2}\n${seven19}" 1
  "ShortDigest.txt:1: digest \"111111111111111111111111111111111111111\" is not 40 hexadecimal characters")
check(LongDigest "1.8.8.9 ${d1}1\n1.8.8.9 ${d2}\n${seven19}" 1 ":1: digest .* is not 40 hexadecimal characters")
check(NotHexadecimal "1.8.8.9 ${d1}\n1.8.8.9 ${d2}\n1.9 g333333333333333333333333333333333333333\n" 1
  ":3: digest .* is not 40 hexadecimal characters")
check(ThreeOf1889 "1.8.8.9 ${d1}\n${good}" 1
  "lists 3 1.8.8.9 and 7 1.9 digests; exactly 2 1.8.8.9 and 7 1.9 digests are required")
check(SixOf19 "1.8.8.9 ${d1}\n1.8.8.9 ${d2}\n1.9 ${d3}\n1.9 ${d4}\n1.9 ${d5}\n1.9 ${d6}\n1.9 ${d7}\n1.9 ${d8}\n" 1
  "lists 2 1.8.8.9 and 6 1.9 digests")
check(Empty "# nothing but a comment\n" 1 "lists 0 1.8.8.9 and 0 1.9 digests")
check(UnknownBranch "1.8 ${d1}\n${good}" 1 ":1: expected \"1.8.8.9 <digest>\" or \"1.9 <digest>\", found \"1.8 ${d1}\"")
check(MissingDigest "${good}1.9\n" 1 ":10: expected")
check(TrailingField "1.8.8.9 ${d1} first build\n1.8.8.9 ${d2}\n${seven19}" 1 ":1: expected")
check(IndentedLine " 1.8.8.9 ${d1}\n1.8.8.9 ${d2}\n${seven19}" 1 ":1: expected")
check(MissingFile "" 1 "MissingFile.txt: no such file")

# The same check stops a real configuration of the project.
file(WRITE ${WORK_DIR}/configure-list.txt "1.8.8.9 ${d1}\n1.8.8.9 ${d2}\n${seven19}1.9 ${d1}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/configure
    -DVEXO_BUILD_TESTS=OFF -DUPGRADER_ORIGIN_BUILDS=${WORK_DIR}/configure-list.txt
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "\n" " " flat "${output}")
string(REGEX REPLACE "  +" " " flat "${flat}")
if(result EQUAL 0 OR NOT flat MATCHES "configure-list.txt: lists 2 1.8.8.9 and 8 1.9 digests")
  message(SEND_ERROR "configuring with a malformed list did not fail as it should:\n${output}")
  math(EXPR failures "${failures} + 1")
else()
  message(STATUS "ConfigureProject: ok")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} origin build list checks failed")
endif()
