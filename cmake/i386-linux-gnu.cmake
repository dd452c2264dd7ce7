# Everything here is built for i386 (Debian multiarch). The top CMakeLists.txt
# selects this file unless another toolchain file is given.
#
# -m32 is part of the compiler's command rather than of the flags: CMake puts
# the words after the compiler's name into every compile and link, the checks
# inside project() included, so a user's own CMAKE_<LANG>_FLAGS (which replace
# the _INIT flags) cannot switch the build back to x86-64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_COMPILER gcc -m32)
set(CMAKE_CXX_COMPILER g++ -m32)
set(CMAKE_ASM_COMPILER gcc -m32)
