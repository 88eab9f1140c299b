# Makes the files that every Debian package of tolvane carries in
# /usr/share/doc/PACKAGE, from the files of the source tree:
#
#   changelog.Debian.gz  CHANGELOG.md in the Debian changelog format, one entry
#                        per release, with the Debian revision added
#   changelog.gz         CHANGELOG.md itself, the upstream changelog
#   copyright            LICENSE in Debian's machine-readable copyright format
#
# Both .gz files are compressed with gzip -9n, as Debian asks (no name, no
# time stamp: the same input gives the same bytes).
#
#   cmake -DCHANGELOG=CHANGELOG.md -DLICENSE=LICENSE -DCOPYRIGHT_IN=copyright.in
#         -DSOURCE=tolvane -DVERSION=0.4.0 -DREVISION=1 -DDISTRIBUTION=unstable
#         "-DMAINTAINER=Name <address>" "-DCONTACT=Name <address>"
#         -DGZIP=/usr/bin/gzip -DOUT_DIR=dir
#         -P debian-docs.cmake
#
# CHANGELOG.md is read in the Keep a Changelog form: "## [VERSION] - YYYY-MM-DD"
# opens a release ("## [Unreleased]" is left out), "### Heading" a group of
# changes, "- text" (continued on lines indented by two spaces) one change, and
# other text a change of its own. Link targets and backquotes are dropped.
# The newest release must be VERSION, so that the package and its changelog
# agree.
cmake_minimum_required(VERSION 3.25)

foreach(var CHANGELOG LICENSE COPYRIGHT_IN SOURCE VERSION REVISION DISTRIBUTION MAINTAINER
            CONTACT GZIP OUT_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "debian-docs.cmake: -D${var}=... is missing")
  endif()
endforeach()

# Characters that CMake's lists would take for their own syntax stand for
# themselves in the text as control characters until the text is written.
string(ASCII 1 SEMICOLON)
string(ASCII 2 LBRACKET)
string(ASCII 3 RBRACKET)
string(ASCII 4 BACKSLASH)

function(read_lines file out)
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\\" "${BACKSLASH}" text "${text}")
  string(REPLACE ";" "${SEMICOLON}" text "${text}")
  string(REPLACE "[" "${LBRACKET}" text "${text}")
  string(REPLACE "]" "${RBRACKET}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(restore text out)
  string(REPLACE "${SEMICOLON}" ";" text "${text}")
  string(REPLACE "${LBRACKET}" "[" text "${text}")
  string(REPLACE "${RBRACKET}" "]" text "${text}")
  string(REPLACE "${BACKSLASH}" "\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Markdown to plain text: [text](target) becomes text; code between
# backquotes loses them, or has single quotes instead when it holds a blank.
function(plain text out)
  string(REGEX REPLACE "${LBRACKET}([^${RBRACKET}]*)${RBRACKET}\\([^)]*\\)" "\\1" text "${text}")
  string(REPLACE "`" ";" pieces "${text}")
  set(text "")
  set(code FALSE)
  foreach(piece IN LISTS pieces)
    if(code AND piece MATCHES " ")
      string(APPEND text "'${piece}'")
    else()
      string(APPEND text "${piece}")
    endif()
    if(code)
      set(code FALSE)
    else()
      set(code TRUE)
    endif()
  endforeach()
  string(REGEX REPLACE "[ \t]+" " " text "${text}")
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Fills TEXT into lines of at most 79 columns: the first begins with FIRST, the
# others with REST (both of the same length). Appends them to the variable OUT.
set(WIDTH 79)
function(wrap text first rest out)
  string(REPLACE " " ";" words "${text}")
  set(result "${${out}}")
  set(line "${first}")
  set(empty TRUE)
  string(LENGTH "${first}" indent)
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" len)
    if(empty)
      string(APPEND line "${word}")
      set(empty FALSE)
    elseif(len GREATER WIDTH)
      string(APPEND result "${line}\n")
      set(line "${rest}${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND result "${line}\n")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# --- read the releases ------------------------------------------------------
read_lines("${CHANGELOG}" lines)
set(count 0)      # releases read so far; release I has VERSION_I, DATE_I, BODY_I
set(in_release FALSE)
set(item "")      # the change being read
set(item_kind "") # "item" (a "- " line and its continuation) or "para"
set(group "")     # the heading of the group being read, until its first change

# Appends the change being read to the release's body.
macro(flush_item)
  if(NOT item STREQUAL "")
    plain("${item}" text)
    if(NOT group STREQUAL "")
      plain("${group}" heading)
      string(APPEND BODY_${count} "  * ${heading}:\n")
      set(group "")
      set(in_group TRUE)
    endif()
    if(in_group AND item_kind STREQUAL "item")
      wrap("${text}" "    - " "      " BODY_${count})
    else()
      wrap("${text}" "  * " "    " BODY_${count})
    endif()
    set(item "")
    set(item_kind "")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    flush_item()
    set(in_release FALSE)
    if(line MATCHES "^## ${LBRACKET}?([0-9][0-9A-Za-z.+~-]*)${RBRACKET}? +- +([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]) *$")
      math(EXPR count "${count} + 1")
      set(VERSION_${count} "${CMAKE_MATCH_1}")
      set(YEAR_${count} "${CMAKE_MATCH_2}")
      set(MONTH_${count} "${CMAKE_MATCH_3}")
      set(DAY_${count} "${CMAKE_MATCH_4}")
      set(BODY_${count} "")
      set(in_release TRUE)
      set(group "")
      set(in_group FALSE)
    elseif(NOT line MATCHES "^## ${LBRACKET}?Unreleased${RBRACKET}?")
      restore("${line}" shown)
      message(FATAL_ERROR "${CHANGELOG}: a release heading needs the form "
                          "'## [VERSION] - YYYY-MM-DD': ${shown}")
    endif()
  elseif(NOT in_release)
  elseif(line MATCHES "^### +(.*)$")
    flush_item()
    set(group "${CMAKE_MATCH_1}")
    set(in_group FALSE)
  elseif(line MATCHES "^[-*] +(.*)$")
    flush_item()
    set(item "${CMAKE_MATCH_1}")
    set(item_kind item)
  elseif(line MATCHES "^[ \t]*$")
    flush_item()
  elseif(item_kind STREQUAL "item" AND line MATCHES "^  +(.*)$")
    string(APPEND item " ${CMAKE_MATCH_1}")
  elseif(item_kind STREQUAL "para")
    string(APPEND item " ${line}")
  else()
    flush_item()
    set(item "${line}")
    set(item_kind para)
    # A paragraph stands outside the group it follows.
    set(in_group FALSE)
  endif()
endforeach()
flush_item()

if(count EQUAL 0)
  message(FATAL_ERROR "${CHANGELOG} holds no release")
endif()
if(NOT VERSION_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the newest release is ${VERSION_1}, "
                      "but the project's version is ${VERSION}")
endif()

# --- the Debian changelog ---------------------------------------------------
# Each entry needs a time later than the one below it, also on the same day:
# the first release of a day is dated 12:00 UTC, each later one an hour on.
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
set(older "")
foreach(i RANGE ${count} 1 -1)
  set(day "${YEAR_${i}}-${MONTH_${i}}-${DAY_${i}}")
  if(day STREQUAL older)
    math(EXPR hour "${hour} + 1")
    if(hour GREATER 23)
      message(FATAL_ERROR "${CHANGELOG}: too many releases on ${day}")
    endif()
  else()
    set(hour 12)
    if(NOT older STRLESS day AND NOT older STREQUAL "")
      message(FATAL_ERROR "${CHANGELOG}: the release of ${day} is listed above one of ${older}")
    endif()
  endif()
  set(older "${day}")
  # The day of the week (Sakamoto's method).
  math(EXPR y "${YEAR_${i}}")
  math(EXPR m "${MONTH_${i}}")
  math(EXPR d "${DAY_${i}}")
  if(m LESS 1 OR m GREATER 12 OR d LESS 1 OR d GREATER 31)
    message(FATAL_ERROR "${CHANGELOG}: no such date: ${day}")
  endif()
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR m0 "${m} - 1")
  list(GET offsets ${m0} offset)
  math(EXPR wd "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${d}) % 7")
  list(GET weekdays ${wd} weekday)
  list(GET months ${m0} month)
  if(hour LESS 10)
    set(hour_text "0${hour}")
  else()
    set(hour_text "${hour}")
  endif()
  set(DATE_${i} "${weekday}, ${DAY_${i}} ${month} ${YEAR_${i}} ${hour_text}:00:00 +0000")
endforeach()

set(debian "")
foreach(i RANGE 1 ${count})
  if(BODY_${i} STREQUAL "")
    set(BODY_${i} "  * Release ${VERSION_${i}}.\n")
  endif()
  if(i GREATER 1)
    string(APPEND debian "\n")
  endif()
  string(APPEND debian
    "${SOURCE} (${VERSION_${i}}-${REVISION}) ${DISTRIBUTION}; urgency=medium\n"
    "\n"
    "${BODY_${i}}"
    "\n"
    " -- ${MAINTAINER}  ${DATE_${i}}\n")
endforeach()
restore("${debian}" debian)

# --- the copyright file -----------------------------------------------------
# LICENSE: a title line, "Copyright (c) YEARS HOLDERS", then the licence text.
read_lines("${LICENSE}" lines)
set(TOLVANE_COPYRIGHT "")
set(TOLVANE_LICENSE_TEXT "")
set(body FALSE)
foreach(line IN LISTS lines)
  if(NOT body)
    if(line MATCHES "^Copyright +(\\(c\\) +)?(.+)$")
      set(TOLVANE_COPYRIGHT "${CMAKE_MATCH_2}")
      set(body TRUE)
    endif()
  elseif(line MATCHES "^[ \t]*$")
    if(NOT TOLVANE_LICENSE_TEXT STREQUAL "")
      string(APPEND TOLVANE_LICENSE_TEXT " .\n")
    endif()
  else()
    string(APPEND TOLVANE_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
# No trailing " ." lines, and no final line break (the template has one).
string(REGEX REPLACE "( \\.\n)+$" "" TOLVANE_LICENSE_TEXT "${TOLVANE_LICENSE_TEXT}")
string(REGEX REPLACE "\n$" "" TOLVANE_LICENSE_TEXT "${TOLVANE_LICENSE_TEXT}")
if(TOLVANE_COPYRIGHT STREQUAL "" OR TOLVANE_LICENSE_TEXT STREQUAL "")
  message(FATAL_ERROR "${LICENSE}: no 'Copyright (c) ...' line followed by the licence")
endif()
restore("${TOLVANE_COPYRIGHT}" TOLVANE_COPYRIGHT)
restore("${TOLVANE_LICENSE_TEXT}" TOLVANE_LICENSE_TEXT)
set(TOLVANE_UPSTREAM_NAME "${SOURCE}")
set(TOLVANE_MAINTAINER "${MAINTAINER}")
set(TOLVANE_CONTACT "${CONTACT}")

# --- write ------------------------------------------------------------------
file(MAKE_DIRECTORY "${OUT_DIR}")
file(WRITE "${OUT_DIR}/changelog.Debian" "${debian}")
configure_file("${CHANGELOG}" "${OUT_DIR}/changelog" COPYONLY)
configure_file("${COPYRIGHT_IN}" "${OUT_DIR}/copyright" @ONLY)
foreach(name changelog.Debian changelog)
  execute_process(COMMAND "${GZIP}" -9nf "${OUT_DIR}/${name}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GZIP} -9nf ${OUT_DIR}/${name}: ${status}")
  endif()
endforeach()
