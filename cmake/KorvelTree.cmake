# A folder that needs a target another folder defines fails configure when that target is
# missing, so a test suite or benchmark can never drop out of the build unnoticed.
function(korvel_require_targets area)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "${area} needs the target ${target}")
    endif()
  endforeach()
endfunction()
