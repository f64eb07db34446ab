# The library's layers include only downwards: the utility group includes
# nothing of the cleanup, the package reader or the upgrade run; the cleanup
# and the reader include the utility group and themselves, never each other.
#
#   cmake -DSOURCE_DIR=<repo> -P LayersTest.cmake
cmake_minimum_required(VERSION 3.25)

# Each layer's folder, then the folders it may include from.
set(layers
  "upgrader/utils upgrader/utils"
  "upgrader/cleanup upgrader/cleanup upgrader/utils"
  "upgradeFile upgradeFile upgrader/utils")

set(faults)
foreach(layer IN LISTS layers)
  string(REPLACE " " ";" fields "${layer}")
  list(POP_FRONT fields folder)
  file(GLOB files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  if(NOT files)
    message(FATAL_ERROR "no sources in ${folder}")
  endif()
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"(.*)/[^/]*\".*$" "\\1" included "${line}")
      if(NOT included IN_LIST fields)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        list(APPEND faults "${name}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes across the library's layers:\n  ${text}")
endif()
message(STATUS "every layer includes only itself and the layers below it")
