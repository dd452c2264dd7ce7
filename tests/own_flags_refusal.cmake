# Own flags that cannot build the freestanding libkzo.so stop the
# configuration with the reason (cmake/KzoOwnFlags.cmake): each case
# configures a scratch build of the tree with one such flag. SOURCE: the tree.
set(cases
  "CMAKE_C_FLAGS=-fsanitize=address|needs a run-time library"
  "CMAKE_CXX_FLAGS=-fsanitize=address|needs a run-time library"
  "CMAKE_C_FLAGS_RELWITHDEBINFO=-O2 --coverage|needs a run-time library"
  "CMAKE_C_FLAGS=-m64|target another processor"
  "CMAKE_ASM_FLAGS=-m64|target another processor")
string(RANDOM LENGTH 8 tag)
set(dir /tmp/kzo-own-flags-${tag})
set(faults "")
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 setting)
  list(GET parts 1 reason)
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-D${setting}"
            -DKZO_BUILD_TESTS=OFF -DKZO_BUILD_BENCHMARKS=OFF
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # CMake wraps its messages: compare with the line breaks taken out.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  if(status EQUAL 0)
    string(APPEND faults "\n  ${setting}: configured without complaint")
  elseif(NOT flat MATCHES "these own flags cannot build libkzo.so" OR NOT flat MATCHES "${reason}")
    string(APPEND faults "\n  ${setting}: failed without the reason '${reason}':\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${dir})
if(faults)
  message(FATAL_ERROR "own flags that cannot work were not refused with their reason:${faults}")
endif()
list(LENGTH cases n)
message(STATUS "${n} kinds of own flags refused at configure time with their reason")
