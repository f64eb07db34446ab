# Warnings are errors for the project's own code.
set(VEXO_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Werror)
function(vexo_warnings target)
  target_compile_options(${target} PRIVATE ${VEXO_WARNING_FLAGS})
endfunction()
