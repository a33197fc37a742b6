# Builds and runs the consumer program in MODE find_package (after installing this build into a
# temporary prefix) or add_subdirectory (from the source checkout).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

set(common -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")

# The installed pkg-config file names the prefix it was installed to, whatever prefix the build
# was configured with: its include and library folders are those under that prefix.
function(check_pkg_config prefix)
  find_program(PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT PKG_CONFIG)
    message(STATUS "no pkg-config: the installed casfax.pc is not checked")
    return()
  endif()
  file(GLOB_RECURSE pc_files ${prefix}/*/casfax.pc)
  list(LENGTH pc_files count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one installed casfax.pc, found: ${pc_files}")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs casfax OUTPUT_VARIABLE flags
                  RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags --libs casfax failed (${result})")
  endif()
  file(REAL_PATH ${prefix} real_prefix)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The flags of the libraries casfax stands on come along; one -I and one -L must be casfax's.
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-I(.+)$")
      file(REAL_PATH ${CMAKE_MATCH_1} include_dir)
      if(include_dir STREQUAL "${real_prefix}/include" AND EXISTS ${include_dir}/casfax.h)
        set(found_include TRUE)
      endif()
    elseif(flag MATCHES "^-L(.+)$")
      file(REAL_PATH ${CMAKE_MATCH_1} lib_dir)
      file(GLOB libraries ${lib_dir}/libcasfax.*)
      if(libraries AND lib_dir MATCHES "^${real_prefix}/")
        set(found_lib TRUE)
      endif()
    endif()
  endforeach()
  if(NOT found_include OR NOT found_lib)
    message(FATAL_ERROR "casfax.pc does not name the include and library folders under the "
                        "prefix ${real_prefix} it was installed to: ${flags}")
  endif()
endfunction()

if(MODE STREQUAL "find_package")
  run(${CMAKE_COMMAND} --install ${CASFAX_BINARY_DIR} --prefix ${WORK_DIR}/prefix)
  check_pkg_config(${WORK_DIR}/prefix)
  # The tool, when built, comes with its manual page.
  if(EXISTS ${WORK_DIR}/prefix/bin/casfax AND
     NOT EXISTS ${WORK_DIR}/prefix/share/man/man1/casfax.1)
    message(FATAL_ERROR "the casfax tool was installed without its manual page")
  endif()
  # and its systemd units, which name the tool under the prefix it was installed to.
  if(EXISTS ${WORK_DIR}/prefix/bin/casfax)
    foreach(kind user system)
      file(READ ${WORK_DIR}/prefix/lib/systemd/${kind}/casfax.service unit)
      if(NOT unit MATCHES "ExecStart=${WORK_DIR}/prefix/bin/casfax ")
        message(FATAL_ERROR "the ${kind} unit does not run the installed tool: ${unit}")
      endif()
    endforeach()
  endif()
  run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${WORK_DIR}/build ${common}
      -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
else()
  run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/add-subdirectory -B ${WORK_DIR}/build
      ${common} -DCASFAX_SOURCE_DIR=${CASFAX_SOURCE_DIR})
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
