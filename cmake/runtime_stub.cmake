# Writes the source of the runtime stub library: one empty definition for
# every name in the dynamic symbol table of the built tarvelin, functions as
# functions and data as data of the same size, weak where tarvelin's is weak.
# An engine linked against the stub under -z defs fails on exactly the names
# tarvelin does not export. The stub is never loaded: it only stands in for
# tarvelin at link time.
#
#   cmake -DNM=nm -DBINARY=tarvelin -DOUTPUT=stub.c -P runtime_stub.cmake

foreach(var NM BINARY OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "runtime_stub.cmake needs -D${var}=")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only -S ${BINARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${BINARY} failed: ${result}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")

set(text "")
set(data "")
set(count 0)
foreach(line IN LISTS symbols)
  # "VALUE SIZE TYPE NAME"; names may carry a version ("@...").
  if(NOT line MATCHES "^[0-9a-f]+ ([0-9a-f]+) ([A-Za-z]) ([A-Za-z0-9_.$]+)(@.*)?$")
    continue()
  endif()
  set(size "${CMAKE_MATCH_1}")
  set(type "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  math(EXPR size "0x${size}")
  if(size EQUAL 0)
    set(size 1)
  endif()
  if(type MATCHES "^[WV]$")
    set(bind weak)
  else()
    set(bind globl)
  endif()
  if(type MATCHES "^[TWi]$")
    string(APPEND text "    \".${bind} ${name}\\n.type ${name},@function\\n${name}: ret\\n\"\n")
  else()
    string(APPEND data "    \".${bind} ${name}\\n.type ${name},@object\\n.size ${name},${size}\\n"
                       "${name}: .zero ${size}\\n\"\n")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BINARY} exports no symbol")
endif()

file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT
"/* Generated from the dynamic symbol table of tarvelin (@count@ names): a
   link-time stand-in for tarvelin's exported runtime. Never loaded. */
__asm__(\".text\\n.balign 16\\n\"
@text@);
__asm__(\".data\\n.balign 16\\n\"
@data@);
")
