# The Debian package, made by CPack from the install rules: `cpack -G DEB`
# in a build tree, the "package" workflow preset, or scripts/package.sh,
# which also applies Debian's build flags.
#
# The package holds everything that cmake --install puts in place, with
# Debian's copyright file instead of LICENSE (the copyright file carries
# the same licence text in the form Debian tools read).
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

set(JOV_PACKAGE_MAINTAINER "The jov authors <jov@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jov)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The jov authors")
set(CPACK_PACKAGE_CONTACT ${JOV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file archiver whose archives are plain 7-bit text")
set(CPACK_PACKAGE_DESCRIPTION
"jov packs files into an archive that is nothing but printable 7-bit
text, in lines of 60 characters after a title line. Such an archive can
travel as the body of a mail message, be pasted into a terminal or a
ticket, and still be extracted byte for byte: a reader passes over mail
headers, a covering note, quoting, and characters added on the way.

Each member is compressed with a sliding dictionary and static Huffman
blocks, or stored as it is, and carries a CRC-16 that is checked when it
is read back. Directories are added recursively, extraction never writes
outside the current directory, and an update replaces the archive in one
step or not at all.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)

set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};jov;Unspecified;/"
    "${CMAKE_BINARY_DIR};jov;debian;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped in the staging directory (CPack's own stripping keeps the
# .comment section, which lintian points out).
set(CPACK_JOV_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/strip.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
