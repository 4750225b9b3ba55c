# Helpers shared by the layer libraries and the two deliverables.

set(KQG_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/exports.map)
set(KQG_LAYERS "")

# kqg_add_layer(<target> <folders> [<lower layer>...])
# One static library from every source below the folders (a list: a layer may span
# several); folders without sources yet give an interface library so that the layering
# already holds.
function(kqg_add_layer target folders)
  set(sources "")
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARGN} ${CMAKE_DL_LIBS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
  set(KQG_LAYERS ${KQG_LAYERS} ${target} PARENT_SCOPE)
endfunction()

find_package(Threads REQUIRED)

# kqg_link_whole_layers(<target>)
# Links every layer into a shared library, each once and whole. A layer also reaches the
# library through the layers above it; those later mentions find everything defined
# already and add nothing.
function(kqg_link_whole_layers target)
  set(whole "")
  foreach(layer IN LISTS KQG_LAYERS)
    get_target_property(kind ${layer} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND whole ${layer})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
endfunction()

# kqg_add_driver(<target> <folder>)
# A deliverable: the folder's own sources and every layer, whole, so that each exported
# function of the core is in the library even when the front end does not call it. The
# folder's sources are compiled once, into the object library <target>_objects, which the
# test builds of a driver and the fuzz targets link as well.
function(kqg_add_driver target folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  if(NOT sources)
    # Written only when missing or changed, so that a configure does not rebuild the driver.
    set(sources ${PROJECT_BINARY_DIR}/kqg_empty.cpp)
    file(CONFIGURE OUTPUT ${sources} CONTENT "")
  endif()
  add_library(${target}_objects OBJECT ${sources})
  target_include_directories(${target}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  add_library(${target} SHARED)
  target_link_libraries(${target} PRIVATE ${target}_objects)
  kqg_link_whole_layers(${target})
  # -Bsymbolic: a process that loads both drivers must not bind one driver's calls
  # into the other's copy of the core.
  target_link_options(${target} PRIVATE
    -Wl,-Bsymbolic ${KQG_LINK_DEFS} -Wl,--version-script=${KQG_EXPORT_MAP})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KQG_EXPORT_MAP})
endfunction()

# kqg_add_fuzzer(<target> <source>... [LIBRARIES <library>...] [DEPENDS <target>...]
#                [DEFINITIONS <definition>...])
# A libFuzzer target. Every clang tree builds it (gcc has no libFuzzer), so a clang build of
# the whole tree links each one; its sources find the tests' support beside the project's
# headers. DEPENDS names what it loads at run time (a driver under its loader), built with
# it. In a tree configured with KQG_FUZZ every source reports its coverage and carries the
# sanitizers, and there tools/fuzz-* run the targets; elsewhere the target only builds. The
# target exports its symbols: the instrumented libraries it loads report to the runtimes
# linked into it.
function(kqg_add_fuzzer target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 fuzzer "" "" "LIBRARIES;DEPENDS;DEFINITIONS")
  add_executable(${target} ${fuzzer_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${fuzzer_LIBRARIES})
  target_compile_definitions(${target} PRIVATE ${fuzzer_DEFINITIONS})
  # The harness is the tests' own code (KQG_TEST_CODE_OPTIONS).
  target_compile_options(${target} PRIVATE ${KQG_TEST_CODE_OPTIONS})
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  if(fuzzer_DEPENDS)
    add_dependencies(${target} ${fuzzer_DEPENDS})
  endif()
  if(KQG_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
