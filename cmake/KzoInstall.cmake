# What `cmake --install` puts into a prefix and what `cpack -G DEB` packages:
# libkzo.so, the headers a host includes, the CMake and pkg-config packages
# that find them, and the documentation. tools/package makes the Debian
# package; tools/check-install builds examples/host-skeleton against both.

# The i386 multiarch library directory (lib/i386-linux-gnu) whenever the
# toolchain names one, in every prefix: libkzo.so runs only in a 32-bit
# process, so it stays out of an x86-64 system's lib/, and an installed prefix
# has the same layout as the Debian package. -DCMAKE_INSTALL_LIBDIR=lib (or
# any other) overrides it.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (the toolchain's multiarch directory)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed headers: everything a host needs to drive the library, and
# nothing else (include/kzo/ holds no library-only header). The header check
# (tests/install) compiles each of these, from this list.
set(KZO_PUBLIC_HEADERS
  fpscr_mxcsr.def        # the FPSCR/MXCSR bit map
  host_services.def      # the numbered host services, as a list
  host_services.h        # their declarations (signatures)
  interface_numbers.h    # native-function count, monitor sizes, Crc32Tables offsets
  record_words.def       # the InterfaceRecord words: number, label, symbol, state
  record_words.h         # their numbers as enumerations
  thread_record.h)       # ThreadRecord and GuestCpuState offsets
list(TRANSFORM KZO_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/include/kzo/ OUTPUT_VARIABLE kzo_header_files)

set(KZO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kzo)
set(KZO_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(KZO_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kzo)
set(KZO_INSTALL_LIBRARY ${CMAKE_INSTALL_LIBDIR}/libkzo.so)

install(TARGETS kzo LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${kzo_header_files} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kzo)

# find_package(kzo CONFIG): kzo::headers, kzo_LIBRARY, kzo_VERSION. Paths are
# relative to the installed file, so a prefix can be moved or unpacked anywhere.
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kzoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/kzoConfig.cmake
  INSTALL_DESTINATION ${KZO_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR KZO_INSTALL_LIBRARY)
# The version file also refuses a consumer whose pointers are not 4 bytes.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/kzoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/kzoConfig.cmake ${CMAKE_BINARY_DIR}/package/kzoConfigVersion.cmake
  DESTINATION ${KZO_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own place as well.
file(RELATIVE_PATH KZO_PC_TO_PREFIX /prefix/${KZO_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" KZO_PC_TO_PREFIX "${KZO_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kzo.pc.in ${CMAKE_BINARY_DIR}/package/kzo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/kzo.pc DESTINATION ${KZO_INSTALL_PKGCONFIGDIR})

# The readme and the licence, and the host guide in docs/ beside them (its
# Markdown pages and pictures, subfolders kept), laid out as in the
# repository so that links between them hold. Matched by pattern, so that
# pages added later are installed without a change here.
install(FILES README.md LICENSE DESTINATION ${KZO_INSTALL_DOCDIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/docs)
  install(DIRECTORY docs/ DESTINATION ${KZO_INSTALL_DOCDIR}/docs
    FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg" PATTERN "*.jpg")
endif()

include(${CMAKE_SOURCE_DIR}/cmake/KzoDebian.cmake)
