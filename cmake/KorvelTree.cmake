# Adds every listed subdirectory that has a CMakeLists.txt, so areas of the tree can
# land independently without editing their parent.
function(korvel_add_present_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
