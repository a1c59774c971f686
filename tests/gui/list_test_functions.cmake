# Run after each window test executable is linked (cmake -P): asks the executable for its test
# functions and writes them as a CMake list, which the executable's ctest include file turns
# into one ctest entry per function. Asking the built program, not reading its source, means
# the entries are exactly what QtTest will accept as a function name.
#
#   -D EXECUTABLE=<test program> -D OUTPUT=<file to write> -P list_test_functions.cmake
#
# Any failure stops the build: a listing that went wrong must not turn into a suite that
# quietly runs nothing.
foreach(variable EXECUTABLE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "list_test_functions.cmake: ${variable} is not set")
  endif()
endforeach()

# The program builds its QApplication before it lists: no display is needed or wanted. In a
# sanitizer build the toolkit's caches would be reported as leaks at exit; the tests
# themselves run with the suppressions, the listing needs none of that.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
get_filename_component(folder "${OUTPUT}" DIRECTORY)
execute_process(
  COMMAND "${EXECUTABLE}" -functions
  WORKING_DIRECTORY "${folder}"
  TIMEOUT 60
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} -functions failed (${result}):\n${listing}${errors}")
endif()

# One "name()" per line; anything else on standard output means the format is not what this
# reader knows, so it stops rather than guess.
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(functions "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    message(FATAL_ERROR "${EXECUTABLE} -functions printed an unexpected line: '${line}'")
  endif()
  list(APPEND functions "${CMAKE_MATCH_1}")
endforeach()
if(functions STREQUAL "")
  message(FATAL_ERROR "${EXECUTABLE} -functions listed no test function")
endif()
list(LENGTH functions count)
list(REMOVE_DUPLICATES functions)
list(LENGTH functions unique_count)
if(NOT count EQUAL unique_count)
  message(FATAL_ERROR "${EXECUTABLE} -functions listed a function twice")
endif()

# Written only when it changes, so a relink that lists the same functions leaves ctest's
# view alone.
set(content "set(functions \"${functions}\")\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
