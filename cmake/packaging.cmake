# The Debian package: `cpack -G DEB` in a build tree makes
# vqpak_<version>_<arch>.deb from that tree's own install rules.
#
# One package holds every component, so whatever any install() rule puts
# into the tree -- library, header, vqpak.pc, CMake package, programs and
# their links, scripts, manual pages, data files, the Python module --
# comes in without being named here.  It is staged with prefix /usr,
# where the Python module goes into the system interpreter's own
# directory (python/install_package.cmake.in).
set(CPACK_PACKAGE_NAME vqpak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vqpak developers")
set(CPACK_PACKAGE_CONTACT "vqpak developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lossless block-sorting compressor: programs, library and Python module")
set(CPACK_PACKAGE_DESCRIPTION
  "vqpak compresses files and byte streams by block sorting, with CRCs over
every block and the whole stream.  This package holds the vqpak and
vqpakrecover programs, the libvqpak shared and static libraries with their
C header, pkg-config and CMake files, and the vqpak module for the
system's python3.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends on what the binaries link, as dpkg-shlibdeps finds it; the
# shlibs file and the ldconfig trigger let other packages depend on
# libvqpak.so.1 in turn.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3)
# The package and its staging go to one folder, not loose into the top of
# the build tree.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
