# The product's folders include only downwards, and no two of its modules
# include each other:
# - the utility group includes nothing above it; the cleanup and the package
#   reader include it and themselves, never each other; the upgrade run
#   includes all three; the key-file reader, a host program's, includes the
#   utility group, and the package tool the reader, the key-file reader and
#   the utility group;
#   the LED flasher includes only itself, as it shares nothing with the
#   upgrader but the process table;
# - a module (a header and its source) never includes, directly or through
#   others, a module that includes it. Each circle is named with the includes
#   that make it.
# A subfolder belongs to its folder unless it is listed as a folder itself.
#
#   cmake -DSOURCE_DIR=<tree> -P LayersTest.cmake
cmake_minimum_required(VERSION 3.25)

# Each folder, then the folders it may include from.
set(layers
  "upgrader/utils upgrader/utils"
  "upgrader/cleanup upgrader/cleanup upgrader/utils"
  "upgradeFile upgradeFile upgrader/utils"
  "upgrader upgrader upgrader/cleanup upgradeFile upgrader/utils"
  "package-keys package-keys upgrader/utils"
  "upgrade-pack upgrade-pack upgradeFile package-keys upgrader/utils"
  "led-flasher led-flasher")

set(folders)
foreach(layer IN LISTS layers)
  string(REPLACE " " ";" fields "${layer}")
  list(POP_FRONT fields folder)
  list(APPEND folders ${folder})
  set("allowed_${folder}" ${fields})
endforeach()

# Sets out to the listed folder that a path of the tree belongs to: the
# longest that holds it; empty when none does.
function(owning_folder path out)
  set(owner "")
  foreach(folder IN LISTS folders)
    string(FIND "${path}" "${folder}/" at)
    string(LENGTH "${folder}" length)
    string(LENGTH "${owner}" longest)
    if(at EQUAL 0 AND length GREATER longest)
      set(owner ${folder})
    endif()
  endforeach()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

# Every include of every module, checked against its folder's layers; what a
# module includes of the others is kept in includes_<module>, and the first
# line that makes each of these includes in via_<module>+<included module>.
set(faults)
set(modules)
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h
       ${SOURCE_DIR}/${folder}/*.cpp)
  set(own)
  foreach(file IN LISTS files)
    owning_folder(${file} owner)
    if(owner STREQUAL folder)
      list(APPEND own ${file})
    endif()
  endforeach()
  if(NOT own)
    message(FATAL_ERROR "no sources in ${folder}")
  endif()
  foreach(file IN LISTS own)
    string(REGEX REPLACE "\\.(h|cpp)$" "" module ${file})
    list(APPEND modules ${module})
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^#include \"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([^\"]*)\".*$" "\\1" included "${line}")
      owning_folder("${included}" owner)
      if(NOT owner IN_LIST allowed_${folder})
        list(APPEND faults "${file}: ${line}")
      endif()
      string(REGEX REPLACE "\\.h$" "" other "${included}")
      if(NOT other STREQUAL module AND NOT other IN_LIST includes_${module})
        list(APPEND includes_${module} ${other})
        set("via_${module}+${other}" "${file} includes ${included}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES modules)
list(SORT modules)

# From each module not yet in a named circle, the shortest way back to it
# through what it includes, breadth first.
set(circles)
set(in_circles)
foreach(start IN LISTS modules)
  if(start IN_LIST in_circles)
    continue()
  endif()
  set(queue ${includes_${start}})
  set(seen ${queue})
  foreach(next IN LISTS queue)
    set("came_from_${next}" ${start})
  endforeach()
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue node)
    if(node STREQUAL start)
      set(found TRUE)
      break()
    endif()
    foreach(next IN LISTS includes_${node})
      if(NOT next IN_LIST seen)
        list(APPEND seen ${next})
        list(APPEND queue ${next})
        set("came_from_${next}" ${node})
      endif()
    endforeach()
  endwhile()
  if(NOT found)
    continue()
  endif()
  set(path ${start})
  set(node ${came_from_${start}})
  while(NOT node STREQUAL start)
    list(PREPEND path ${node})
    list(APPEND in_circles ${node})
    set(node ${came_from_${node}})
  endwhile()
  list(PREPEND path ${start})
  list(JOIN path " -> " text)
  set(from ${start})
  list(POP_FRONT path)
  foreach(to IN LISTS path)
    string(APPEND text "\n      ${via_${from}+${to}}")
    set(from ${to})
  endforeach()
  list(APPEND circles "${text}")
endforeach()

set(report)
if(faults)
  list(JOIN faults "\n  " text)
  list(APPEND report "includes across the product's layers:\n  ${text}")
endif()
if(circles)
  list(JOIN circles "\n  " text)
  list(APPEND report "modules that include each other:\n  ${text}")
endif()
if(report)
  list(JOIN report "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "every folder includes only itself and the layers below it, in no circle")
