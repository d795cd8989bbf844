# Runs in CPack's staging tree before the .deb is built: Debian ships manual pages and the
# larger documents gzip-compressed (man reads kelvro.1.gz as it is). `make install` keeps
# them plain; only the package compresses them. -n leaves the name and time out of the
# header, so that the same sources give the same package.
file(GLOB_RECURSE _texts
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/man/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/*.md")
foreach(_text IN LISTS _texts)
  execute_process(COMMAND gzip -9nf "${_text}" RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "gzip ${_text} failed")
  endif()
endforeach()
