# Fails unless LIB defines exactly the 21 exports as global symbols: in the
# dynamic symbol table of a shared library, in the symbol tables of the
# members of a static one (global or weak, anything a host could bind to).
set(expected
  QX_FB_addFbData QX_FB_addFbMemoryDump QX_FB_allocCtx QX_FB_createHandle
  QX_FB_destroyHandle QX_FB_enableLog QX_FB_freeCtx QX_FB_genGuid QX_FB_getCtxOpt
  QX_FB_getEngineVersion QX_FB_getFbSizeLimit QX_FB_getFeedbackConfiguration
  QX_FB_getHandleProp QX_FB_initEng QX_FB_initLog QX_FB_sendFbData QX_FB_setCtxOpt
  QX_FB_setHandleProp QX_FB_startService QX_FB_stopService QX_FB_uninitEng)
if(LIB MATCHES "\\.a$")
  set(table -g)
else()
  set(table -D)
endif()
execute_process(COMMAND nm ${table} --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    set(sym "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "@.*$" "" sym "${sym}")
    list(APPEND found ${sym})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exactly the 21 QX_FB_* functions are global in ${LIB}")
