# vexo_take_line(<text-var> <line-var>)
# Takes the first line off the text in <text-var> and puts it, without its
# line feed and trailing blanks, in <line-var>. Lines are taken apart with
# string(FIND) rather than as a CMake list, so that a ';' or '[' in the text
# cannot change how a file is read.
macro(vexo_take_line text_var line_var)
  string(FIND "${${text_var}}" "\n" _vexo_line_end)
  if(_vexo_line_end EQUAL -1)
    set(${line_var} "${${text_var}}")
    set(${text_var} "")
  else()
    string(SUBSTRING "${${text_var}}" 0 ${_vexo_line_end} ${line_var})
    math(EXPR _vexo_line_end "${_vexo_line_end} + 1")
    string(SUBSTRING "${${text_var}}" ${_vexo_line_end} -1 ${text_var})
  endif()
  string(REGEX REPLACE "[ \t\r]+$" "" ${line_var} "${${line_var}}")
endmacro()
