# cmake -DSTRIP=<strip> -DWORK_DIR=<dir> -DPROGRAMS=<name>=<file>=<budget>;...
#       -P VexoSizes.cmake
# Prints the size of each program once stripped against its budget in bytes;
# fails when one is over its budget.
file(MAKE_DIRECTORY ${WORK_DIR})
set(over)
if(NOT PROGRAMS)
  message(STATUS "No programs have been built")
endif()
foreach(entry IN LISTS PROGRAMS)
  string(REPLACE "=" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 budget)
  set(stripped ${WORK_DIR}/${name})
  execute_process(COMMAND ${STRIP} -o ${stripped} ${file} COMMAND_ERROR_IS_FATAL ANY)
  file(SIZE ${stripped} size)
  # KiB with one decimal, rounded down.
  math(EXPR tenths "${size} * 10 / 1024")
  math(EXPR whole "${tenths} / 10")
  math(EXPR decimal "${tenths} % 10")
  math(EXPR budget_kib "${budget} / 1024")
  set(verdict "within")
  if(size GREATER budget)
    set(verdict "OVER")
    list(APPEND over ${name})
  endif()
  message(STATUS "${name}: ${size} bytes (${whole}.${decimal} KiB) stripped, "
                 "${verdict} its budget of ${budget_kib} KiB")
endforeach()
if(over)
  message(FATAL_ERROR "Over their flash budget: ${over}")
endif()
