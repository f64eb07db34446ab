# The docs tell their readers every place where the router deliberately does
# the safer thing: one page, linked from the README, one line each. This checks
# that the page is there and names the behaviours a reader most needs to find.
#
#   cmake -DSOURCE_DIR=<repo> -P SaferThingsTest.cmake
cmake_minimum_required(VERSION 3.25)

set(page docs/safer-behaviour.md)
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "](${page})" linked)
if(linked LESS 0)
  message(FATAL_ERROR "README: no link to ${page}")
endif()
file(READ ${SOURCE_DIR}/${page} section)
string(FIND "${section}" "# Where the router does the safer thing\n" start)
if(NOT start EQUAL 0)
  message(FATAL_ERROR "${page}: not headed \"Where the router does the safer thing\"")
endif()

# A phrase of each line that must be there.
set(behaviours
  "failed copy of the upgrade log back to `/var/log` keeps the working log"
  "On a full root the upgrade log's cut"
  "A link planted at `/tmp/upgrade_log`"
  "never write through a symbolic link"
  "created fresh and exclusively"
  "quoted"
  "before it can wrap"
  "compares the whole link target"
  "installs only what one of its keys signed"
  "extracts only the bytes it verified")
set(missing)
foreach(behaviour IN LISTS behaviours)
  string(FIND "${section}" "${behaviour}" at)
  if(at LESS 0)
    list(APPEND missing "${behaviour}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " listed)
  message(FATAL_ERROR "${page} does not say:\n  ${listed}")
endif()

# One line each: every entry is a single list line.
string(REGEX MATCHALL "\n- [^\n]*\n  [^\n]" wrapped "${section}")
if(wrapped)
  message(FATAL_ERROR "${page}: an entry runs over more than one line")
endif()
