# The layer check refuses what it is for, and names it: run on a copy of the
# product's sources with faults planted in it, it must fail and name each.
#
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<folder of its own> -P LayersFaultTest.cmake
cmake_minimum_required(VERSION 3.25)

set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${tree})
foreach(folder upgrader upgradeFile package-keys upgrade-pack led-flasher)
  file(COPY ${SOURCE_DIR}/${folder} DESTINATION ${tree}
       FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp")
endforeach()

set(expected)
# plant(<file> <line> <what the check says>...): appends the line to the
# file of the copy, creating it if need be.
function(plant file line)
  file(APPEND ${tree}/${file} "${line}\n")
  set(expected ${expected} ${ARGN} PARENT_SCOPE)
endfunction()

# The flasher shares nothing with the upgrader.
plant(led-flasher/LedFlasher.cpp [[#include "upgrader/utils/Handles.h"]]
  [[led-flasher/LedFlasher.cpp: #include "upgrader/utils/Handles.h"]])
# The cleanup and the reader never include each other.
plant(upgrader/cleanup/CleanupUtils.cpp [[#include "upgradeFile/PackageLayout.h"]]
  [[upgrader/cleanup/CleanupUtils.cpp: #include "upgradeFile/PackageLayout.h"]])
# Nothing outside the product's folders, such as the tests' helpers.
plant(upgrader/utils/Shell.cpp [[#include "support/SimRouter.h"]]
  [[upgrader/utils/Shell.cpp: #include "support/SimRouter.h"]])
# A circle of three modules within one folder, one of its steps a source's.
plant(upgrader/utils/CircleA.h [[#include "upgrader/utils/CircleB.h"]])
plant(upgrader/utils/CircleB.cpp [[#include "upgrader/utils/CircleC.h"]])
plant(upgrader/utils/CircleC.h [[#include "upgrader/utils/CircleA.h"]]
  "upgrader/utils/CircleA -> upgrader/utils/CircleB -> upgrader/utils/CircleC -> upgrader/utils/CircleA"
  "upgrader/utils/CircleA.h includes upgrader/utils/CircleB.h"
  "upgrader/utils/CircleB.cpp includes upgrader/utils/CircleC.h"
  "upgrader/utils/CircleC.h includes upgrader/utils/CircleA.h")

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CMAKE_CURRENT_LIST_DIR}/LayersTest.cmake
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with faults planted in it:\n${output}")
endif()
# CMake indents the lines of a message.
string(REGEX REPLACE "[ \n]+" " " output "${output}")
set(missing)
foreach(text IN LISTS expected)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND missing "${text}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "the layer check does not say:\n  ${text}\nit said:\n${output}")
endif()
message(STATUS "the layer check names every fault planted in a copy of the tree")
