# The warnings of the project's own code, and warnings as errors for every
# target, unless configured with -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF (or
# cmake --compile-no-warning-as-error): a newer compiler's new warnings then
# need not stop a build.
option(CMAKE_COMPILE_WARNING_AS_ERROR "Treat the compiler's warnings as errors" ON)

set(VEXO_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow
  -Wconversion -Wsign-conversion -Wold-style-cast -Wcast-qual
  -Wnull-dereference -Wformat=2)
# Only GCC has these two; clang would warn of unknown options.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VEXO_WARNINGS -Wduplicated-cond -Wlogical-op)
endif()

# For the compile commands of the build that are not targets (the simulated
# router's programs for this machine in a cross build), errors included.
set(VEXO_WARNING_FLAGS ${VEXO_WARNINGS})
if(CMAKE_COMPILE_WARNING_AS_ERROR)
  list(APPEND VEXO_WARNING_FLAGS -Werror)
endif()

function(vexo_warnings target)
  target_compile_options(${target} PRIVATE ${VEXO_WARNINGS})
endfunction()
