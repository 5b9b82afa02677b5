# A front end (the command, the window) compiles against the library's public headers and its
# own: its folder is linked into an include directory of its own, so "cli/output.h" resolves
# and "lookup/core/framework/provider.h" does not. tests/boundary/includes_test.sh checks the
# sources themselves.
function(orbisto_front_end_includes target)
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/front_end_include)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${dir}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
