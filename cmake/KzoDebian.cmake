# The Debian binary package, made by CPack from the install rules of
# KzoInstall.cmake (`cpack -G DEB` in the build folder, or tools/package).
set(CPACK_PACKAGE_NAME libkzo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the libkzo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "i386 runtime library loaded by an ARM-to-x86 translator host")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "libkzo developers <libkzo@example.org>")
# No run-time dependency: libkzo.so is freestanding. It links no C library and
# no C++ run time; its only imports are the numbered services of the host that
# loads it, and its DT_NEEDED names (libbrevant.so, libdl.so) are the host's
# and the host platform's, not a Debian package's.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[libkzo.so hands its host one record of 328 addresses at load time: native-call
bridges, routines for ARM instructions, fast memory and string routines in a
32-bit and an x86-64 form, glue for 64-bit translated code, and sine and
cosine with processor dispatch.

The package holds the library, the headers a host includes (include/kzo), a
CMake package (find_package(kzo)), a pkg-config file (kzo) and the host guide
(/usr/share/doc/kzo).]=])
# Installed by the host's loader: ldconfig runs after the package is unpacked.
file(WRITE ${CMAKE_BINARY_DIR}/package/control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/control/triggers)
# The package strips libkzo.so (symbols and debug information) as
# `cmake --install --strip` does; its dynamic symbols and sections are kept.
set(CPACK_STRIP_FILES ON)

# What every Debian package carries besides the install rules' files: its
# copyright file and changelog in /usr/share/doc/libkzo, and the lintian
# overrides that say why three of lintian's findings do not apply.
set(kzo_deb_root ${CMAKE_BINARY_DIR}/package/debian)
file(REMOVE_RECURSE ${kzo_deb_root})
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${kzo_deb_root}/share/doc/libkzo/copyright COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/package/changelog
  OUTPUT_FILE ${kzo_deb_root}/share/doc/libkzo/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides ${kzo_deb_root}/share/lintian/overrides/libkzo COPYONLY)
set(CPACK_INSTALLED_DIRECTORIES "${kzo_deb_root};usr")
include(CPack)
