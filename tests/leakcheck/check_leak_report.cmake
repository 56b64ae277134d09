# Runs the leak program in one mode under LeakSanitizer and checks its report:
#   cmake -DPROGRAM=... -DMODE=none|direct|queued|thread -P check_leak_report.cmake
# With a leaking mode the run must fail with the sanitizers' own exit code (86, from the test's
# environment) and exactly one reported leak: the 4711 bytes allocated in the slot. With "none" it must end
# cleanly without any report. The sanitizer settings (the suppressions) come from the test's environment.
execute_process(COMMAND "${PROGRAM}" "${MODE}" RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "Direct leak of" direct "${err}")
string(REGEX MATCHALL "Indirect leak of" indirect "${err}")
list(LENGTH direct directCount)
list(LENGTH indirect indirectCount)

if(MODE STREQUAL "none")
    if(NOT code EQUAL 0 OR err MATCHES "LeakSanitizer")
        message(FATAL_ERROR "The run without a leak reported one (exit ${code}):\n${out}\n${err}")
    endif()
    return()
endif()

if(NOT code EQUAL 86 OR NOT err MATCHES "ERROR: LeakSanitizer: detected memory leaks")
    message(FATAL_ERROR "The leak in the ${MODE} slot was not reported (exit ${code}):\n${out}\n${err}")
endif()
if(NOT directCount EQUAL 1 OR NOT indirectCount EQUAL 0)
    message(FATAL_ERROR "Expected the slot's leak alone, got ${directCount} direct and ${indirectCount} "
                        "indirect leaks:\n${err}")
endif()
if(NOT err MATCHES "Direct leak of 4711 byte\\(s\\) in 1 object\\(s\\) allocated from:"
   OR NOT err MATCHES "LeakInSlot" OR NOT err MATCHES "Sink::Take")
    message(FATAL_ERROR "The report does not show the slot's 4711 bytes:\n${err}")
endif()
message(STATUS "LeakSanitizer reported the leak in the ${MODE} slot")
