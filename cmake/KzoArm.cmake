# ARM references: real ARM code, built with the ARM cross compiler and run
# under qemu-arm -cpu max, that tests hold the library to. The two tools are
# looked up here and nowhere else, under the names tools/setup.sh installs.
#
# The rule: the library and every other test build whether the tools are
# there or not; where one is missing, each test that needs an ARM reference
# fails, naming the missing tool and tools/setup.sh. Nothing skips.
#
# A test folder uses it like this (tests/guest_ops and tests/bridges do):
#
#   kzo_add_test(my_reference_test ARM my_reference_test.cpp)
#   # Build an ARM program (at build time) ...
#   kzo_arm_program(${CMAKE_CURRENT_BINARY_DIR}/ref SOURCES ref.c OPTIONS -O2 -marm)
#   # ... and either record its output under qemu-arm at build time,
#   kzo_arm_record(${CMAKE_CURRENT_BINARY_DIR}/ref.txt PROGRAM ${CMAKE_CURRENT_BINARY_DIR}/ref)
#   kzo_arm_inputs(my_reference_test ${CMAKE_CURRENT_BINARY_DIR}/ref.txt)
#   # ... or run it from the test, which gets the path of qemu-arm:
#   kzo_arm_inputs(my_reference_test ${CMAKE_CURRENT_BINARY_DIR}/ref)
#   target_compile_definitions(my_reference_test PRIVATE
#     KZO_QEMU_ARM="${KZO_QEMU_ARM}" MY_REFERENCE="${CMAKE_CURRENT_BINARY_DIR}/ref")
#
# kzo_arm_inputs also takes a library target (a harness the reference tests
# share); such a library is then built only for the tests that link it.

find_program(KZO_ARM_CC arm-linux-gnueabi-gcc-12)
find_program(KZO_QEMU_ARM qemu-arm)

# A cached path counts only while the file is still there.
set(KZO_ARM_MISSING "")
if(NOT EXISTS "${KZO_ARM_CC}")
  list(APPEND KZO_ARM_MISSING arm-linux-gnueabi-gcc-12)
endif()
if(NOT EXISTS "${KZO_QEMU_ARM}")
  list(APPEND KZO_ARM_MISSING qemu-arm)
endif()
if(KZO_ARM_MISSING)
  string(REPLACE ";" " and " kzo_arm_what "${KZO_ARM_MISSING}")
  list(LENGTH KZO_ARM_MISSING kzo_arm_n)
  if(kzo_arm_n EQUAL 1)
    set(kzo_arm_it it)
  else()
    set(kzo_arm_it them)
  endif()
  set(KZO_ARM_MISSING_TEXT "${kzo_arm_what} not found: the ARM reference tests need ${kzo_arm_it}; run tools/setup.sh")
  message(WARNING "${KZO_ARM_MISSING_TEXT}")
endif()

# A command that stops with the message (what ARM steps become without the tools).
set(kzo_arm_fail ${CMAKE_COMMAND} -E echo "${KZO_ARM_MISSING_TEXT}" COMMAND ${CMAKE_COMMAND} -E false)

# kzo_arm_program(<output> SOURCES <file>... [OPTIONS <flag>...] [DEPENDS <file>...])
# Builds a static freestanding ARM program: -static -nostdlib -ffreestanding,
# then the options, the sources and the compiler's helper library (-lgcc).
function(kzo_arm_program out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;OPTIONS;DEPENDS")
  set(sources "")
  foreach(src ${arg_SOURCES})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${src})
  endforeach()
  if(KZO_ARM_MISSING)
    set(command ${kzo_arm_fail})
  else()
    set(command ${KZO_ARM_CC} -static -nostdlib -ffreestanding ${arg_OPTIONS} -o ${out} ${sources} -lgcc)
  endif()
  get_filename_component(name ${out} NAME)
  add_custom_command(OUTPUT ${out}
    COMMAND ${command}
    DEPENDS ${sources} ${arg_DEPENDS} ${CMAKE_SOURCE_DIR}/tests/arm_system.h
    COMMENT "Building the ARM program ${name}"
    VERBATIM)
endfunction()

# kzo_arm_record(<output> PROGRAM <arm program> [ARGS <arg>...])
# Runs the program under qemu-arm -cpu max at build time; its standard output
# becomes <output> (only once the program has succeeded).
function(kzo_arm_record out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM" "ARGS")
  get_filename_component(name ${out} NAME)
  if(KZO_ARM_MISSING)
    add_custom_command(OUTPUT ${out} COMMAND ${kzo_arm_fail} VERBATIM)
    return()
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${KZO_QEMU_ARM} -cpu max ${arg_PROGRAM} ${arg_ARGS} > ${out}.part
    COMMAND ${CMAKE_COMMAND} -E rename ${out}.part ${out}
    DEPENDS ${arg_PROGRAM}
    COMMENT "Recording ${name} under qemu-arm")
endfunction()

# kzo_arm_inputs(<target> <file>...): the files (outputs of kzo_arm_program
# or kzo_arm_record) are made before <target> is built.
function(kzo_arm_inputs target)
  set(step ${target}_arm_inputs)
  add_custom_target(${step} DEPENDS ${ARGN})
  add_dependencies(${target} ${step})
  if(KZO_ARM_MISSING)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# Used by kzo_add_test(<name> ARM ...): without the tools, the program is not
# built and a test of that name fails with the message instead. The program
# is marked (KZO_ARM_MISSING), so that other runs of it (kzo_add_storm_test)
# fail the same way through kzo_arm_missing_run.
function(kzo_arm_missing_test name)
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE KZO_ARM_MISSING TRUE)
  kzo_arm_missing_run(${name} ${name})
endfunction()

# kzo_arm_missing_run(<test> <program>): a test named <test> that fails with
# the message, standing for a run of <program>.
function(kzo_arm_missing_run test program)
  add_test(NAME ${test} COMMAND sh -c "echo \"$0\"; exit 1" "${test}: ${KZO_ARM_MISSING_TEXT}")
endfunction()
