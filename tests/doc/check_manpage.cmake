# Checks doc/tolvane.1; run by CTest as cmake -DCHECK=... -P check_manpage.cmake.
#   CHECK=render  groff -ww and man --warnings=w print nothing on standard error,
#                 and no rendered line is wider than 80 columns
#   CHECK=tool    the synopsis is the tool's usage line, every option in the
#                 tool's listing has an entry in OPTIONS with the same default,
#                 and the title line names the project's VERSION
cmake_policy(VERSION 3.25)
if(NOT GROFF)
  message("SKIPPED: groff not found")
  return()
endif()

# Renders the page as plain text (no overstriking, ASCII hyphens) into `out`.
function(render out)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -ww ${PAGE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff -ww (status ${rc}):\n${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CHECK STREQUAL "render")
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff -man -Tutf8 -ww (status ${rc}):\n${err}")
  endif()
  if(MAN)
    # man runs the page through its own chain (preconv, the macros man-db picks).
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPAGER=cat PAGER=cat MANWIDTH=80
                            ${MAN} --warnings=w -l ${PAGE}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      message(FATAL_ERROR "man --warnings=w -l (status ${rc}):\n${err}")
    endif()
  endif()
  render(text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    string(LENGTH "${line}" n)
    if(n GREATER 80)
      message(SEND_ERROR "rendered line of ${n} columns: ${line}")
    endif()
  endforeach()

elseif(CHECK STREQUAL "tool")
  execute_process(COMMAND ${TOOL} -h RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE usage)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "tolvane -h: status ${rc}, standard output \"${out}\"")
  endif()
  render(text)
  # Runs of blanks count as one: the page's lines are filled and adjusted.
  string(REGEX REPLACE "[ \t]+" " " flat "${text}")

  file(READ ${PAGE} source)
  if(NOT source MATCHES "^\\.TH TOLVANE 1 \"[^\"]*\" \"tolvane ${VERSION}\" ")
    message(SEND_ERROR "the .TH line does not name tolvane ${VERSION}")
  endif()

  string(REGEX MATCH "^usage: ([^\n]*)\n" line "${usage}")
  if(NOT line)
    message(FATAL_ERROR "no usage line in tolvane -h:\n${usage}")
  endif()
  set(synopsis "${CMAKE_MATCH_1}")
  string(FIND "${flat}" "\nSYNOPSIS\n ${synopsis}\n" at)
  if(at EQUAL -1)
    message(SEND_ERROR "SYNOPSIS is not \"${synopsis}\"")
  endif()

  string(REGEX MATCH "\n\\.SH OPTIONS\n.*\n\\.SH OUTPUT\n" source "${source}")
  string(REGEX MATCH "\nOPTIONS\n.*\nOUTPUT\n" options "${flat}")
  string(REPLACE "\n" " " joined "${options}")
  string(REGEX REPLACE " +" " " joined "${joined}")
  string(REPLACE ";" "\\;" usage "${usage}")
  string(REPLACE "\n" ";" listing "${usage}")
  list(POP_FRONT listing)
  list(FILTER listing EXCLUDE REGEX "^$")
  if(NOT listing)
    message(FATAL_ERROR "no option listing in tolvane -h")
  endif()
  foreach(entry IN LISTS listing)
    # "  -a=\"127.0.0.1:5000\": help" for a text option, "  -d=false: help" for a boolean.
    if(entry MATCHES "^  -([^=]+)=\"([^\"]*)\": ")
      set(name "${CMAKE_MATCH_1}")
      set(default "${CMAKE_MATCH_2}")
    elseif(entry MATCHES "^  -([^=]+)=([^:]*): ")
      set(name "${CMAKE_MATCH_1}")
      set(default "${CMAKE_MATCH_2}")
    else()
      message(FATAL_ERROR "unexpected line in tolvane -h: ${entry}")
    endif()
    # An entry is a tagged paragraph whose tag is the option, in bold.
    if(NOT source MATCHES "\n\\.TP\n\\.BI? \\\\-${name}[ \n]")
      message(SEND_ERROR "OPTIONS has no entry for -${name}")
    endif()
    # A boolean that is off unless given needs no default in the page.
    if(NOT default STREQUAL "false")
      string(FIND "${joined}" "The default is ${default}." at)
      if(at EQUAL -1)
        message(SEND_ERROR "OPTIONS does not give -${name}'s default ${default}")
      endif()
    endif()
  endforeach()

else()
  message(FATAL_ERROR "CHECK must be render or tool, not \"${CHECK}\"")
endif()
