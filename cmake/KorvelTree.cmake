# A folder that needs a target another folder defines fails configure when that target is
# missing, so a test suite or benchmark can never drop out of the build unnoticed.
function(korvel_require_targets area)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "${area} needs the target ${target}")
    endif()
  endforeach()
endfunction()

# The code a test run spends its time in: the kernel stand-in, the driver, the testbed's device
# models and signal analysis, and the fuzzers. Under the sanitizers at -O0 a driver-host run spent
# most of its CPU in unoptimised container and sample loops; -O1 keeps every sanitizer check. The
# test sources and the service stay at -O0, where they compile fastest.
function(korvel_compile_hot)
  if(KORVEL_SANITIZE)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -O1)
    endforeach()
  endif()
endfunction()
