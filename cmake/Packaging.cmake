# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder; scripts/package.sh wraps and checks it).
#
#   bin/                           kv360, portvue, kv360-card
#   share/man/man1/                the manual pages of man/*.1, gzipped
#   share/doc/kv360-portvue/       README.md, copyright (the licence notice),
#                                  examples/demo.dat
include(GNUInstallDirs)

# One package for the two tools and the simulated card; Debian names take no
# underscore, so the project's name is written with a hyphen.
set(KV_PACKAGE_NAME kv360-portvue)
set(KV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KV_PACKAGE_NAME})

install(TARGETS kv360 portvue kv360-card RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed gzipped (-n: no name or time stamp in the header,
# so the same page always gives the same bytes). The glob is taken again at
# each build, so pages added later are picked up without a fresh configure.
file(GLOB KV_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
set(KV_MAN_GZ)
foreach(page IN LISTS KV_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${page} ${gz}
    DEPENDS ${page}
    COMMENT "Compressing manual page ${name}"
    VERBATIM)
  list(APPEND KV_MAN_GZ ${gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${KV_MAN_GZ})
if(KV_MAN_GZ)
  install(FILES ${KV_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The licence notice goes by the name Debian gives it, in every install.
install(FILES README.md DESTINATION ${KV_DOC_DIR})
install(FILES LICENSE DESTINATION ${KV_DOC_DIR} RENAME copyright)
install(FILES examples/demo.dat DESTINATION ${KV_DOC_DIR}/examples)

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
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A source archive, if ever asked for, leaves out build trees and VCS data.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")

include(CPack)
