# cmake -D COMPILE_COMMANDS=<compile_commands.json> -D SOURCE_DIR=<dir> -D CLANG=<clang++>
#       [-D SHARD=<k> -D SHARDS=<n>] -P clang_syntax.cmake
# The project builds with gcc and with clang: clang must accept every source of the
# libraries, the emulator and the tools with the flags of this build (the tests' sources
# are left out for time). Fails naming each source that clang refuses. With SHARDS, only
# the sources whose index modulo SHARDS is SHARD are checked.
file(READ "${COMPILE_COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(refused "")
if(NOT SHARDS)
  set(SHARD 0)
  set(SHARDS 1)
endif()
foreach(i RANGE ${last})
  math(EXPR shard "${i} % ${SHARDS}")
  if(NOT shard EQUAL SHARD)
    continue()
  endif()
  string(JSON source GET "${commands}" ${i} file)
  if(source MATCHES "^${SOURCE_DIR}/tests/" OR source MATCHES "/Unity/unity_[0-9]+_cxx\\.cxx$")
    continue()
  endif()
  string(JSON directory GET "${commands}" ${i} directory)
  string(JSON command GET "${commands}" ${i} command)
  separate_arguments(arguments UNIX_COMMAND "${command}")
  list(POP_FRONT arguments)  # the build's own compiler
  list(FIND arguments "-o" output)
  list(REMOVE_AT arguments ${output})
  list(REMOVE_AT arguments ${output})  # the object file
  list(REMOVE_ITEM arguments "-c")
  execute_process(COMMAND "${CLANG}" -fsyntax-only ${arguments}
                  WORKING_DIRECTORY "${directory}" RESULT_VARIABLE result
                  ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message("${errors}")
    list(APPEND refused "${source}")
  endif()
endforeach()
if(refused)
  list(JOIN refused "\n  " text)
  message(FATAL_ERROR "clang refuses:\n  ${text}")
endif()
