# cmake -DNM=<nm> -DDLLTOOL=<dlltool> -DIMPORT_LIB=<lib.a> -DDLL=<name.dll> -DOUT=<out.a> -P delay-import-lib.cmake
#
# Makes a delay-load import library for DLL with every function the
# toolchain's own import library IMPORT_LIB offers (each function member of a
# mingw-w64 import library defines its thunk as a text symbol), so code using
# any of them links against OUT the same way and the DLL is loaded at the
# first call instead of by the loader at start. Data exports cannot be
# delay-loaded and are refused here, so the build fails instead of linking a
# variable that reads the delay thunk.
foreach(var NM DLLTOOL IMPORT_LIB DLL OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "delay-import-lib.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} --defined-only ${IMPORT_LIB}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "delay-import-lib.cmake: ${NM} failed on ${IMPORT_LIB}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(functions "")
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ T ([A-Za-z_][A-Za-z0-9_@]*)$")
    list(APPEND functions "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-fA-F]+ I __imp_([A-Za-z_][A-Za-z0-9_@]*)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES functions)
list(REMOVE_DUPLICATES imports)
if(NOT functions)
  message(FATAL_ERROR "delay-import-lib.cmake: no functions found in ${IMPORT_LIB}")
endif()
set(data ${imports})
list(REMOVE_ITEM data ${functions})
if(data)
  message(FATAL_ERROR "delay-import-lib.cmake: ${IMPORT_LIB} exports data (${data}), which cannot be delay-loaded")
endif()

list(SORT functions)
list(JOIN functions "\n" exports)
get_filename_component(out_dir "${OUT}" DIRECTORY)
set(def "${OUT}.def")
file(WRITE "${def}" "LIBRARY ${DLL}\nEXPORTS\n${exports}\n")
# Run in the output folder with the bare name: dlltool names its symbols
# and members after the name it is given, and a build folder has no place
# in them.
get_filename_component(out_name "${OUT}" NAME)
execute_process(COMMAND ${DLLTOOL} --input-def "${def}" --dllname ${DLL} --output-delaylib "${out_name}"
  WORKING_DIRECTORY "${out_dir}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "delay-import-lib.cmake: ${DLLTOOL} could not make ${OUT}")
endif()
