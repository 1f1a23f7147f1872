# Files of one platform: NAME_linux.cc (Linux), NAME_mac.cc (macOS) and
# NAME_posix.cc (any POSIX system). A build takes its own platform's form of
# NAME and the POSIX form where its platform has none; with
# OLVENRAY_POSIX_FORMS a Linux build takes the POSIX form wherever there is
# one, so that form is tested here too.
function(olv_platform_sources out)
  if(APPLE)
    set(own mac)
  else()
    set(own linux)
  endif()
  set(kept)
  foreach(f ${ARGN})
    if(f MATCHES "^(.*)_(linux|mac|posix)\\.cc$")
      set(stem ${CMAKE_MATCH_1})
      set(form ${CMAKE_MATCH_2})
      if(form STREQUAL "posix")
        # Unless this platform's own form is there and wanted.
        if(EXISTS ${stem}_${own}.cc AND NOT (own STREQUAL "linux" AND OLVENRAY_POSIX_FORMS))
          continue()
        endif()
      elseif(NOT form STREQUAL own)
        continue()
      elseif(OLVENRAY_POSIX_FORMS AND EXISTS ${stem}_posix.cc)
        continue()
      endif()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# olv_module(NAME LIBS ... [TEST_LIBS ...] [DIRS subfolder ...])
# Every module is a static library of the .cc files in its folder and in each
# subfolder named by DIRS (tests/ and main.cc excluded; of the per-platform
# files, those olv_platform_sources picks) plus, when tests are on, one
# GoogleTest binary of the tests/*.cc of all those folders. Other subfolders
# are left to their own CMakeLists.txt.
# The test environment goes in front of a test program's command line
# (env NAME=VALUE ...): gtest_discover_tests cannot carry a list in its
# ENVIRONMENT property, whose items would be read as further properties.
function(olv_test_environment target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${OLVENRAY_TEST_ENVIRONMENT}")
endfunction()

function(olv_module name)
  cmake_parse_arguments(M "" "" "LIBS;TEST_LIBS;DIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${M_DIRS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${d})
      message(FATAL_ERROR "olv_module(${name}): no folder ${CMAKE_CURRENT_SOURCE_DIR}/${d}")
    endif()
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set(srcs)
  set(tsrcs)
  foreach(d ${dirs})
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cc)
    list(APPEND srcs ${found})
    if(EXISTS ${d}/tests)
      file(GLOB found CONFIGURE_DEPENDS ${d}/tests/*.cc)
      list(APPEND tsrcs ${found})
    endif()
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  olv_platform_sources(srcs ${srcs})
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${empty} "")
    set(srcs ${empty})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_LIBS})
  if(OLVENRAY_TEST_HOOKS)
    target_compile_definitions(${name} PUBLIC OLVENRAY_TEST_HOOKS=1)
  endif()
  if(OLVENRAY_TESTS AND tsrcs)
    add_executable(${name}_tests ${tsrcs})
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    olv_test_environment(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()
endfunction()

# Compiles a static library of ours and every one of ours it links as
# position-independent code, so that a loadable library can hold them.
function(olv_position_independent target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
  endif()
  get_target_property(libs ${target} LINK_LIBRARIES)
  foreach(lib ${libs})
    if(TARGET ${lib} AND lib MATCHES "^olv_")
      olv_position_independent(${lib})
    endif()
  endforeach()
endfunction()
