# Writes which subsystem folders each folder's libraries declare as
# dependencies, and adds the test that holds every source file to them
# (cmake/check_includes.cmake). Included after every subsystem is added.

function(pelmar_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pelmar_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(pelmar_libs "")
foreach(sub IN LISTS PELMAR_SUBSYSTEMS)
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${sub}/CMakeLists.txt)
    pelmar_collect_targets(${CMAKE_SOURCE_DIR}/src/${sub} found)
    foreach(t IN LISTS found)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND pelmar_libs ${t})
      endif()
    endforeach()
  endif()
endforeach()

# One line per library: its folder (relative to src), a colon, and the
# folders of the libraries it links.
set(lines "")
foreach(t IN LISTS pelmar_libs)
  get_target_property(dir ${t} SOURCE_DIR)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${dir})
  get_target_property(links ${t} LINK_LIBRARIES)
  set(deps "")
  foreach(l IN LISTS links)
    if(l IN_LIST pelmar_libs)
      get_target_property(ldir ${l} SOURCE_DIR)
      file(RELATIVE_PATH lfolder ${CMAKE_SOURCE_DIR}/src ${ldir})
      list(APPEND deps ${lfolder})
    endif()
  endforeach()
  string(APPEND lines "${folder}:${deps}\n")
endforeach()
set(PELMAR_DEPS_FILE ${CMAKE_BINARY_DIR}/subsystem_deps.txt)
file(WRITE ${PELMAR_DEPS_FILE} "${lines}")

add_test(NAME include_dependencies
         COMMAND ${CMAKE_COMMAND} -DDEPS=${PELMAR_DEPS_FILE} -DSRC=${CMAKE_SOURCE_DIR}/src
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake)
