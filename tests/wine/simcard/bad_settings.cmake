# A simulated-card setting with a value it does not take refuses the card:
# the driver's init fails with the setting and the reason as its message,
# and KorvexCheck probe exits 1. Never a card made from a default. A case is
# "SETTING|REASON" or "SETTING|REASON|OTHER_SETTING" (set beside it).
#
#   cmake -DTOOL=<KorvexCheck.exe> -DWINE_ENV=<wine-env.sh> -DPREFIX=<prefix> -DOUT=<dir> -P bad_settings.cmake
set(cases
  "KORVEX_SIMCARD_MODEL=nine|not one of pico, six, duo0, duo, eight"
  "KORVEX_SIMCARD_RATE=0|not a whole number from 8000 to 384000"
  "KORVEX_SIMCARD_RATE=48k|not a whole number from 8000 to 384000"
  "KORVEX_SIMCARD_BUFFER_MS=0|not a whole number from 1 to 100"
  "KORVEX_SIMCARD_TONE_HZ=30000|not a number from 0 to below half the rate"
  "KORVEX_SIMCARD_TONE_DBFS=6|not a number from -140 to 0"
  "KORVEX_SIMCARD_LOOPBACK=9:0|not OUT:IN with an output from 0 to 5 and an input from 0 to 1"
  "KORVEX_SIMCARD_NO_CARD=yes|neither 1 nor 0"
  "KORVEX_SIMCARD_IN_USE=2|neither 1 nor 0"
  "KORVEX_SIMCARD_RECORD_SECONDS=-1|not a number from 0.01 to what a WAV file"
  "KORVEX_SIMCARD_REMOVE_AT=0|not a number from 0.01 to 86400"
  "KORVEX_SIMCARD_REMOVE_AT=90000|not a number from 0.01 to 86400"
  "KORVEX_SIMCARD_REMOVE_AT=1s|not a number from 0.01 to 86400"
  "KORVEX_SIMCARD_RETURN_AT=5|set without KORVEX_SIMCARD_REMOVE_AT"
  "KORVEX_SIMCARD_RETURN_AT=2|not later than KORVEX_SIMCARD_REMOVE_AT=2|KORVEX_SIMCARD_REMOVE_AT=2"
  "KORVEX_SIMCARD_RETURN_AT=1.5|not later than KORVEX_SIMCARD_REMOVE_AT=2|KORVEX_SIMCARD_REMOVE_AT=2"
  "KORVEX_SIMCARD_REMOVAL=eject|neither surprise nor query"
  "KORVEX_SIMCARD_EVENTS=Z:/no/such/folder/events.txt|cannot be written (error 3)")
include(${CMAKE_CURRENT_LIST_DIR}/../../tools/run_to_file.cmake)
file(MAKE_DIRECTORY ${OUT})
set(failed 0)
set(case_number 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 setting)
  list(GET fields 1 reason)
  set(other "")
  list(LENGTH fields count)
  if(count GREATER 2)
    list(GET fields 2 other)
  endif()
  string(REGEX REPLACE "=.*" "" name "${setting}")
  math(EXPR case_number "${case_number} + 1")
  set(output ${OUT}/bad-setting-${case_number}-${name}.out)
  run_to_file(${output} rc text
    COMMAND ${CMAKE_COMMAND} -E env ${other} ${setting} ${WINE_ENV} run ${PREFIX} ${TOOL} probe
            --driver "SAVANTIX Lyrenta Simulated Card")
  stop_if_skipped(text)
  string(FIND "${text}" "init            ASIOFalse: ${setting}: ${reason}" at)
  if(NOT rc EQUAL 1 OR at EQUAL -1 OR NOT text MATCHES "Card            NOT FOUND")
    message(SEND_ERROR "${setting}: exit ${rc}, expected 1 and 'init ASIOFalse: ${setting}: ${reason}'; "
                       "output in ${output}")
    math(EXPR failed "${failed} + 1")
  else()
    message(STATUS "refused: ${setting}: ${reason}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} bad setting(s) not refused")
endif()
