# morvia_desktop_exec(<out-var> <program>): the Exec value that starts
# <program> with no arguments, as it must stand in a desktop entry file. The
# client writes its autostart entry by the same rules:
#  - the path goes in double quotes, with a backslash before ", `, $ and \,
#    and % doubled, so no character can expand into something else;
#  - then every backslash is doubled again for the key file's own escapes,
#    which a reader undoes before it splits the line;
#  - GIO looks a program up before it decodes %%, so a path holding % is
#    started through /usr/bin/env (which would read a path holding = as a
#    variable: a path with both cannot be written, nor one with control
#    characters, and the install stops with that reason).
function(morvia_desktop_exec out program)
  string(ASCII 1 first)
  string(ASCII 31 last)
  string(ASCII 127 del)
  if(program MATCHES "[${first}-${last}${del}]")
    message(FATAL_ERROR "a desktop entry cannot hold the path ${program}: it has control characters")
  endif()
  set(prefix "")
  if(program MATCHES "%")
    if(program MATCHES "=")
      message(FATAL_ERROR "a desktop entry cannot start ${program}: the path holds both % and =")
    endif()
    set(prefix "/usr/bin/env ")
  endif()
  set(q "${program}")
  string(REPLACE "\\" "\\\\\\\\" q "${q}")
  string(REPLACE "\"" "\\\\\"" q "${q}")
  string(REPLACE "`" "\\\\`" q "${q}")
  string(REPLACE "$" "\\\\$" q "${q}")
  string(REPLACE "%" "%%" q "${q}")
  set(${out} "${prefix}\"${q}\"" PARENT_SCOPE)
endfunction()
