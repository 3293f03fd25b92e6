# Passes when the dynamic symbol table of LIB defines exactly the functions of the C
# control API: everything else of the core stays hidden.
#   cmake -DNM=<nm> -DLIB=<libvantrel.so> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected NewClientHandles StartClientWithConfig StartClientWrapper StatusJsonWrapper
    StopClientWrapper WaitStatusChangeWrapper)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "libvantrel exports [${names}], expected [${expected}]")
endif()
