# Run by `cmake --install` (install(SCRIPT) in Packaging.cmake, after
# KV_MAN_SOURCE_DIR, KV_MAN_SUBDIR, KV_DOC_SUBDIR and KV_PACKAGE_DOC_DIR are
# set): installs man/*.1 gzipped into the man1 folder of the prefix, with the
# package's documentation path (KV_PACKAGE_DOC_DIR, as the pages write it)
# rewritten to the documentation path of this install.
#
# The pages write paths in roff, a hyphen as \- and a backslash as \e; the
# prefix is written the same way. gzip -9n leaves no name or time stamp in
# the header, so a page always gives the same bytes. Each page is written
# straight into the destination: parallel installs of one build tree share
# nothing. The pages are taken from the source tree at each install, so a page
# added later needs no fresh configure.
file(GLOB kv_pages "${KV_MAN_SOURCE_DIR}/*.1")
set(kv_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KV_MAN_SUBDIR}/man1")
file(MAKE_DIRECTORY "${kv_dir}")

function(kv_roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
kv_roff("${KV_PACKAGE_DOC_DIR}" kv_from)
kv_roff("${CMAKE_INSTALL_PREFIX}/${KV_DOC_SUBDIR}" kv_to)

foreach(kv_page IN LISTS kv_pages)
  get_filename_component(kv_name "${kv_page}" NAME)
  set(kv_out "${kv_dir}/${kv_name}")
  message(STATUS "Installing: ${kv_out}.gz")
  file(READ "${kv_page}" kv_text)
  string(REPLACE "${kv_from}" "${kv_to}" kv_text "${kv_text}")
  file(WRITE "${kv_out}" "${kv_text}")
  execute_process(COMMAND gzip -9nf "${kv_out}" RESULT_VARIABLE kv_rc)
  if(NOT kv_rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${kv_out} failed: ${kv_rc}")
  endif()
  file(CHMOD "${kv_out}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kv_out}.gz")
endforeach()
