# One place for the warning set; CI turns warnings into errors.
option(ORBISTO_WERROR "Treat warnings as errors" $ENV{CI})

function(orbisto_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ORBISTO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
