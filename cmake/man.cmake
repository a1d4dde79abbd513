# The manual pages, compressed as Debian installs them: rampart(8) and rampartctl(1) are
# written by hand (packaging/man), rampart.yaml(5) is made by keydoc from the known-keys
# table, so that it names the keys the parser knows.
set(man_dir ${PROJECT_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${man_dir}/rampart.yaml.5
  COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
  COMMAND keydoc man ${PROJECT_VERSION} > ${man_dir}/rampart.yaml.5
  DEPENDS keydoc
  COMMENT "Making rampart.yaml(5) from the known-keys table")
set(man_pages)
foreach(page rampart.8 rampartctl.1 rampart.yaml.5)
  if(page STREQUAL "rampart.yaml.5")
    set(source ${man_dir}/${page})
  else()
    set(source ${PROJECT_SOURCE_DIR}/packaging/man/${page})
  endif()
  add_custom_command(
    OUTPUT ${man_dir}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND gzip -9nc ${source} > ${man_dir}/${page}.gz
    DEPENDS ${source}
    COMMENT "Compressing ${page}")
  list(APPEND man_pages ${man_dir}/${page}.gz)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${man_dir}/${page}.gz DESTINATION share/man/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${man_pages})
