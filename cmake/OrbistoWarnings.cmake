# One place for the warning set; CI turns warnings into errors.
option(ORBISTO_WERROR "Treat warnings as errors" $ENV{CI})

function(orbisto_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
  # clang's -Wconversion also warns of every signed/unsigned mix, which GCC's leaves out for
  # C++; one set of warnings whichever compiler builds (the fuzz targets use clang).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
  if(ORBISTO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
