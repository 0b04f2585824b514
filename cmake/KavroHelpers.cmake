# Compiler warnings for every target of ours, linked PRIVATE.
add_library(kavro_warnings INTERFACE)
target_compile_options(kavro_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# Adds each listed folder below BASE that has a CMakeLists.txt.
function(kavro_add_subdirectories base)
  foreach(dir ${ARGN})
    if(EXISTS ${base}/${dir}/CMakeLists.txt)
      add_subdirectory(${base}/${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt,
# so each component keeps its own build file.
function(kavro_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kavro_collect_below(DIR PROPERTY OUT): the folder property PROPERTY (TESTS, BUILDSYSTEM_TARGETS,
# ...) of DIR and of every folder below it, in OUT.
function(kavro_collect_below dir property out)
  get_property(found DIRECTORY ${dir} PROPERTY ${property})
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    kavro_collect_below(${child} ${property} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kavro_add_library(NAME [SOURCES_DIR dir] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library from every .cpp/.h of one folder; the folder is its public include path.
function(kavro_add_library name)
  cmake_parse_arguments(A "" "SOURCES_DIR" "PUBLIC_LIBS;PRIVATE_LIBS;EXTRA_SOURCES" ${ARGN})
  if(NOT A_SOURCES_DIR)
    set(A_SOURCES_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_SOURCES_DIR}/*.cpp ${A_SOURCES_DIR}/*.c ${A_SOURCES_DIR}/*.h ${A_SOURCES_DIR}/*.ui)
  add_library(${name} STATIC ${srcs} ${A_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${A_SOURCES_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE kavro_warnings ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# kavro_test_time_limit(TEST seconds): the test's ctest time limit on an unscaled run. ctest
# multiplies it by KAVRO_TEST_TIME_SCALE as that stands when ctest runs (cmake/test-time-limits),
# the factor the tests' own waits use too (tests/lab/TimeScale.h).
function(kavro_test_time_limit name seconds)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
  set_property(GLOBAL APPEND PROPERTY KAVRO_TEST_TIME_LIMITS "${name}=${seconds}")
endfunction()

# What a test can need from the machine; tests/prerequisites.cmake names each test's needs, which
# become its ctest labels (cmake/test-labels).
set(KAVRO_TEST_PREREQUISITES root netns display keyring kdc slow)

# kavro_test_needs(TEST [PREREQUISITE...]): declares what TEST needs, nothing for a test that runs
# on any machine. Every test must be declared once.
function(kavro_test_needs name)
  get_property(declared GLOBAL PROPERTY KAVRO_TEST_DECLARED)
  if(name IN_LIST declared)
    message(FATAL_ERROR "tests/prerequisites.cmake declares ${name} twice")
  endif()
  foreach(need ${ARGN})
    if(NOT need IN_LIST KAVRO_TEST_PREREQUISITES)
      message(FATAL_ERROR "tests/prerequisites.cmake: ${name} needs \"${need}\", which is none of ${KAVRO_TEST_PREREQUISITES}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KAVRO_TEST_DECLARED ${name})
  set_property(GLOBAL PROPERTY KAVRO_TEST_NEEDS_${name} ${ARGN})
endfunction()
