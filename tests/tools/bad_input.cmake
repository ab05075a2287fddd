# Bad input to a command line is refused before any work starts: exit status
# 2, the reason on the output, and nothing opened (no "Driver object" line).
#
#   cmake -DTOOL=<program> -DCASES=<file> [-DWINE_ENV=<wine-env.sh> -DPREFIX=<prefix>]
#         -DOUT=<dir> -P bad_input.cmake
#
# CASES holds one case a line: the expected message (a regular expression),
# a tab, and the arguments separated by tabs. "{OUT}" in an argument is OUT.
include(${CMAKE_CURRENT_LIST_DIR}/run_to_file.cmake)
file(MAKE_DIRECTORY ${OUT})
file(STRINGS ${CASES} lines)
set(failed 0)
set(index 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  math(EXPR index "${index} + 1")
  string(REPLACE "{OUT}" "${OUT}" line "${line}")
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 expected)
  list(SUBLIST fields 1 -1 args)
  set(output ${OUT}/bad-input-${index}.out)
  if(WINE_ENV)
    set(command ${WINE_ENV} run ${PREFIX} ${TOOL} ${args})
  else()
    set(command ${TOOL} ${args})
  endif()
  run_to_file(${output} rc text COMMAND ${command})
  stop_if_skipped(text)
  string(REGEX MATCH "[^\r\n]+" first "${text}")
  if(NOT rc EQUAL 2 OR NOT text MATCHES "${expected}" OR text MATCHES "Driver object")
    message(SEND_ERROR "${args}: exit ${rc}, expected 2 and '${expected}'; output in ${output}:\n${text}")
    math(EXPR failed "${failed} + 1")
  else()
    message(STATUS "refused, exit 2: ${args} -> ${first}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} bad input(s) not refused as they should be")
endif()
