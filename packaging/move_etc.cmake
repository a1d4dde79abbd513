# Run by CPack after installing into its staging tree: moves usr/etc to etc.
file(GLOB staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${staged})
  if(IS_DIRECTORY "${root}/usr/etc")
    file(RENAME "${root}/usr/etc" "${root}/etc")
  endif()
endforeach()
