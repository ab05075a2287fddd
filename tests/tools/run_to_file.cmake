# What the bad-input scripts share: a program run with its output in a file,
# never a pipe (Wine's helpers inherit whatever the first program has, and a
# reader of a pipe would wait for them), and the Wine runner's skip.
#
#   include(run_to_file.cmake)
#   run_to_file(<output file> <exit status var> <text var> COMMAND <program> <args>...)
#   stop_if_skipped(<text var>)   # ends the script when the runner skipped the program
function(run_to_file output rc_var text_var)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} INPUT_FILE /dev/null OUTPUT_FILE ${output} ERROR_FILE ${output}
                  RESULT_VARIABLE rc)
  file(READ ${output} text)
  set(${rc_var} ${rc} PARENT_SCOPE)
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

# A macro, so that its return() ends the script that called it.
macro(stop_if_skipped text_var)
  if(${text_var} MATCHES "wine-env.sh: skipped: [^\n]*")
    message(STATUS "${CMAKE_MATCH_0}")
    return()
  endif()
endmacro()
