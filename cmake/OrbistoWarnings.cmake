# One place for the warning set; CI turns warnings into errors.
option(ORBISTO_WERROR "Treat warnings as errors" $ENV{CI})

function(orbisto_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
  # clang's -Wconversion also warns of every signed/unsigned mix, which GCC's leaves out for
  # C++; one set of warnings whichever compiler builds (the fuzz targets use clang).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
  # GCC 12's optimiser reports string concatenations ("." + text) as overlapping copies of
  # impossible sizes (its bug 105329); the warning says nothing about our code there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(ORBISTO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
