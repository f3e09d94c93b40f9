# The kernel-side stand-in: target korvel_platform (the Windows-named headers and the layer
# behind them) and korvel_platform_test_main (gtest main that gives each test fresh state and
# fails it when anything is left unbalanced). Sources are globbed per module folder, so a
# module gains files without editing this file.
find_package(Threads REQUIRED)

file(GLOB korvel_platform_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/km/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ks/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/portcls/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wpp/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipp/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu/*.cpp)

add_library(korvel_platform STATIC ${korvel_platform_sources})
korvel_compile_hot(korvel_platform)
# The primitives never trap on floating point (the exception masks stay set), which lets the
# compiler turn their clamps into vector selects.
file(GLOB korvel_ipp_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ipp/*.cpp)
set_source_files_properties(${korvel_ipp_sources} PROPERTIES COMPILE_OPTIONS -fno-trapping-math)
target_include_directories(korvel_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_include_directories(korvel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvel_platform PUBLIC Threads::Threads)
# The FFT and FIR primitives run on FFTW (single precision).
find_library(KORVEL_FFTW3F_LIBRARY fftw3f REQUIRED)
target_link_libraries(korvel_platform PUBLIC ${KORVEL_FFTW3F_LIBRARY})
# The primitives allocate through the DspAllocatorHooks table of the program that links them;
# naming it here pulls the driver's definition out of its archive.
target_link_options(korvel_platform INTERFACE "LINKER:--undefined=DspAllocatorHooks")
# Pool tags are four-character constants throughout driver code.
target_compile_options(korvel_platform PUBLIC -Wno-multichar)

find_package(GTest QUIET)
if(GTest_FOUND)
  add_library(korvel_platform_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/testmain/PlatformTestMain.cpp)
  target_link_libraries(korvel_platform_test_main PUBLIC korvel_platform GTest::gtest)
endif()

# Gives every source of a target the empty per-file trace header (<name>.tmh) it includes.
function(korvel_generate_tmh target)
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_tmh)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    if(NOT EXISTS ${dir}/${stem}.tmh)
      file(WRITE ${dir}/${stem}.tmh "")
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
