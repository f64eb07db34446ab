# The README tells its readers every place where the router deliberately does
# the safer thing: one section, one line each. This checks that the section is
# there and names the behaviours a reader most needs to find.
#
#   cmake -DREADME=<repo>/README.md -P SaferThingsTest.cmake
cmake_minimum_required(VERSION 3.25)

file(READ ${README} text)
string(FIND "${text}" "\n## Where the router does the safer thing\n" start)
if(start LESS 0)
  message(FATAL_ERROR "README: no section \"Where the router does the safer thing\"")
endif()
# From the heading to the next one.
math(EXPR start "${start} + 1")
string(SUBSTRING "${text}" ${start} -1 section)
string(FIND "${section}" "\n## " end)
string(SUBSTRING "${section}" 0 ${end} section)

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
  message(FATAL_ERROR "README: the safer-thing section does not say:\n  ${listed}")
endif()

# One line each: every entry is a single list line.
string(REGEX MATCHALL "\n- [^\n]*\n  [^\n]" wrapped "${section}")
if(wrapped)
  message(FATAL_ERROR "README: an entry of the safer-thing section runs over more than one line")
endif()
