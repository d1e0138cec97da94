# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder; scripts/package.sh builds the package
# in a tree of its own with Debian's build flags, and checks it).
#
#   bin/                           kv360, portvue, kv360-card, stripped
#   share/man/man1/                the manual pages of man/*.1, gzipped, with
#                                  the examples' path of this install
#   share/doc/kv360-portvue/       README.md, copyright (the licence notice),
#                                  changelog.Debian.gz, examples/ (demo.dat,
#                                  PORTVUE.CFG, SECOURS1.CFG)
include(GNUInstallDirs)

# One package for the two tools and the simulated card; Debian names take no
# underscore, so the project's name is written with a hyphen.
set(KV_PACKAGE_NAME kv360-portvue)
set(KV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KV_PACKAGE_NAME})
# The Debian revision: the package is kv360-portvue_<version>-<revision>.
set(KV_DEBIAN_REVISION 1)
set(KV_PROGRAMS kv360 portvue kv360-card)

option(KV_INSTALL_STRIP "Strip the programs when installing (cmake --install, the package)" ON)

install(TARGETS ${KV_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installed programs carry no symbols or debug data (kv360 is 6 MB with
# them, 0.3 MB without): stripped as Debian strips them, the symbol table and
# the compiler's notes removed, the build id kept; -DKV_INSTALL_STRIP=OFF
# keeps them. The build tree's programs keep theirs for debuggers.
if(KV_INSTALL_STRIP)
  if(NOT CMAKE_STRIP)
    message(FATAL_ERROR "KV_INSTALL_STRIP is on but no strip program was found")
  endif()
  foreach(program IN LISTS KV_PROGRAMS)
    install(CODE "
      set(kv_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                              --remove-section=.comment --remove-section=.note \"\${kv_bin}\"
                      RESULT_VARIABLE kv_rc)
      if(NOT kv_rc EQUAL 0)
        message(FATAL_ERROR \"strip of \${kv_bin} failed: \${kv_rc}\")
      endif()")
  endforeach()
endif()

# Manual pages are made at install time (cmake/InstallManPages.cmake),
# because they name where this install puts the examples: the pages are
# written for the package (/usr/share/doc/kv360-portvue/examples/) and that
# path is rewritten under the prefix being installed to
# (/usr/local/share/doc/... for --prefix /usr/local).
install(CODE "
  set(KV_MAN_SOURCE_DIR \"${PROJECT_SOURCE_DIR}/man\")
  set(KV_MAN_SUBDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(KV_DOC_SUBDIR \"${KV_DOC_DIR}\")
  set(KV_PACKAGE_DOC_DIR \"/usr/share/doc/${KV_PACKAGE_NAME}\")")
install(SCRIPT cmake/InstallManPages.cmake)

# The Debian changelog, gzipped as Debian ships it. Its newest entry must be
# this version: a version raised without an entry stops the configure.
set(KV_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KV_CHANGELOG})
file(STRINGS ${KV_CHANGELOG} KV_CHANGELOG_TOP LIMIT_COUNT 1)
set(KV_DEBIAN_VERSION ${PROJECT_VERSION}-${KV_DEBIAN_REVISION})
if(NOT KV_CHANGELOG_TOP MATCHES "^${KV_PACKAGE_NAME} \\(${KV_DEBIAN_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${KV_CHANGELOG_TOP}', "
                      "not an entry for ${KV_PACKAGE_NAME} ${KV_DEBIAN_VERSION}")
endif()
set(KV_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${KV_CHANGELOG_GZ}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${KV_CHANGELOG} ${KV_CHANGELOG_GZ}
  DEPENDS ${KV_CHANGELOG}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${KV_CHANGELOG_GZ})

# The licence notice goes by the name Debian gives it, in every install.
install(FILES README.md DESTINATION ${KV_DOC_DIR})
install(FILES LICENSE DESTINATION ${KV_DOC_DIR} RENAME copyright)
install(FILES ${KV_CHANGELOG_GZ} DESTINATION ${KV_DOC_DIR})
# lintian's overrides, only where a Debian package puts its files (the
# package, an install with --prefix /usr): elsewhere nothing reads them.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides\"
         TYPE FILE RENAME ${KV_PACKAGE_NAME}
         FILES \"${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides\")
  endif()")
install(FILES examples/demo.dat examples/PORTVUE.CFG examples/SECOURS1.CFG
        DESTINATION ${KV_DOC_DIR}/examples)

# ---------------------------------------------------------------- CPack

set(KV_PACKAGE_MAINTAINER "KV360 and PORTVUE developers <kv360-portvue@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the KV360 and PORTVUE developers")
set(CPACK_PACKAGE_CONTACT ${KV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console tools for KV360 stepper-motor cards on an RS-232 line")
set(CPACK_PACKAGE_DESCRIPTION
"kv360 drives one to four KV360 stepper-motor interface cards from an ASCII
command file over a serial port (a UART or a USB-serial adapter): it sends
each order a character at a time, checks the card's echo and waits for its
acknowledgements.

portvue is a serial hex monitor: every byte received is shown as two
hexadecimal digits in a grid beside its character, and every key typed is
sent on the line.

kv360-card is a simulated card on a pseudo-terminal, for trying kv360
without hardware.

The screens are in French, 80 columns by 25 rows, in colour.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with its final prefix (/usr) under a staging DESTDIR, so
# the manual pages name /usr/share/doc/... and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KV_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A source archive, if ever asked for, leaves out build trees and VCS data.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")

include(CPack)
