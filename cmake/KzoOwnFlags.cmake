# Own flags (CMAKE_<LANG>_FLAGS and the build type's, CMAKE_SHARED_LINKER_FLAGS)
# go into every object of the build, libkzo.so's included. Before anything is
# built, a small freestanding shared object is made with them the way
# libkzo.so is made (-nostdlib -z defs, nothing to link against); flags under
# which it cannot be made stop the configuration here with the reason:
#
# - flags that need a run-time library (-fsanitize=address, leak, thread,
#   hwaddress; --coverage, -fprofile-arcs; -pg): the library imports only the
#   host's numbered services, so the calls they add cannot be resolved;
# - flags that change the target (-m64, -mx32): everything here is i386.
#
# -fsanitize=undefined passes: the library adds -fsanitize-undefined-trap-on-
# error, so its checks trap instead of calling a run-time library.

function(kzo_check_own_flags)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(given "")
  foreach(var CMAKE_C_FLAGS CMAKE_C_FLAGS_${config} CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${config}
              CMAKE_ASM_FLAGS CMAKE_ASM_FLAGS_${config} CMAKE_SHARED_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS_${config})
    # The build type's flags count when they are not CMake's own defaults.
    string(STRIP "${${var}}" value)
    string(STRIP "${${var}_INIT}" default)
    if(NOT value STREQUAL "" AND NOT value STREQUAL default)
      string(APPEND given "\n  ${var}=\"${value}\"")
    endif()
  endforeach()
  if(given STREQUAL "")
    set(given " (none given; the build type's flags)")
  endif()
  string(SHA256 signature "${CMAKE_C_COMPILER};${CMAKE_CXX_COMPILER};${config};${given}")
  if(KZO_OWN_FLAGS_CHECKED STREQUAL signature)
    return()
  endif()

  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/kzo-own-flags)
  file(MAKE_DIRECTORY ${dir})
  set(probe_source [=[
#if !defined(__i386__) || defined(__x86_64__)
#error the flags make the compiler target another processor than i386
#endif
int kzo_probe(const int* p, int n, int d) {
  int a[16];
  for (int i = 0; i < n && i < 16; i++) a[i] = (p[i] / d) << (n & 7);
  return a[n & 15];
}
]=])
  file(WRITE ${dir}/probe.c "${probe_source}")
  file(WRITE ${dir}/probe.cpp "${probe_source}")
  file(WRITE ${dir}/probe.S "        .text\n        pushl %ebp\n        popl %ebp\n        ret\n")
  separate_arguments(link_flags UNIX_COMMAND
    "${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS_${config}}")
  foreach(lang C CXX ASM)
    set(src ${dir}/probe.c)
    set(lang_options "")
    if(lang STREQUAL CXX)
      set(src ${dir}/probe.cpp)
      set(lang_options -fno-exceptions -fno-rtti)
    elseif(lang STREQUAL ASM)
      set(src ${dir}/probe.S)
    endif()
    separate_arguments(flags UNIX_COMMAND "${CMAKE_${lang}_COMPILER_ARG1} ${CMAKE_${lang}_FLAGS} ${CMAKE_${lang}_FLAGS_${config}}")
    execute_process(
      COMMAND ${CMAKE_${lang}_COMPILER} ${flags} -O2 -fPIC -ffreestanding -fno-stack-protector
              -fsanitize-undefined-trap-on-error ${lang_options} -shared -nostdlib -Wl,-z,defs ${link_flags}
              ${src} -o ${dir}/probe-${lang}.so
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      string(REGEX MATCH "[^\n]*(error|undefined reference)[^\n]*" first "${out}")
      if(first STREQUAL "")
        string(REGEX MATCH "[^\n]+" first "${out}")
      endif()
      if(out MATCHES "another processor than i386|unsupported instruction|invalid instruction suffix")
        set(why "Everything here is built for i386 (cmake/i386-linux-gnu.cmake puts -m32 into the compiler's command); flags such as -m64 or -mx32 make the compiler target another processor.")
      else()
        set(why "libkzo.so is freestanding: it links with -nostdlib -z defs and imports only the host's numbered services; a flag that needs a run-time library (-fsanitize=address, leak, thread, hwaddress; --coverage, -fprofile-arcs; -pg) cannot go into it. -fsanitize=undefined can: the library's checks trap (the ubsan preset).")
      endif()
      message(FATAL_ERROR
        "libkzo: these own flags cannot build libkzo.so:${given}\n"
        "${why}\n"
        "A freestanding ${lang} shared object built with them failed: ${first}")
    endif()
  endforeach()
  set(KZO_OWN_FLAGS_CHECKED "${signature}" CACHE INTERNAL "The own flags that built a freestanding probe")
endfunction()

kzo_check_own_flags()
