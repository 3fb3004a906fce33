# cmake -DINPUT=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=qelpak
#       -DMAINTAINER="Name <address>" -P debian_changelog.cmake
# Writes CHANGELOG.md as a Debian changelog: each "## X.Y.Z (YYYY-MM-DD)"
# section becomes an entry of that version and day, each "- " item one
# "  * " line, its continuation lines indented to match, Markdown's code
# quotes dropped.

file(STRINGS ${INPUT} lines ENCODING UTF-8)
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(day_names Sun Mon Tue Wed Thu Fri Sat)

# "Wed, 23 Dec 2026 00:00:00 +0000" for 2026-12-23.
function(rfc2822_date year month day result)
  # Sakamoto's rule for the day of the week (0 is Sunday).
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR m0 "${month} - 1")
  list(GET offsets ${m0} t)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${t} + ${day}) % 7")
  list(GET day_names ${weekday} wd)
  list(GET month_names ${m0} mn)
  set(${result} "${wd}, ${day} ${mn} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

set(text "")
set(open FALSE)
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)")
    set(version ${CMAKE_MATCH_1})
    math(EXPR year "${CMAKE_MATCH_2}")
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    if(open)
      string(APPEND text "\n${trailer}\n")
    endif()
    rfc2822_date(${year} ${month} ${day} date)
    string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer " -- ${MAINTAINER}  ${date}\n")
    set(open TRUE)
  elseif(open AND line MATCHES "^- (.*)")
    string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
    string(APPEND text "  * ${item}\n")
  elseif(open AND line MATCHES "^  +(.*)")
    string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
    string(APPEND text "    ${item}\n")
  endif()
endforeach()
if(NOT open)
  message(FATAL_ERROR "${INPUT}: no \"## X.Y.Z (YYYY-MM-DD)\" section")
endif()
string(APPEND text "\n${trailer}")
file(WRITE ${OUTPUT} "${text}")
