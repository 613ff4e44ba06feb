# Installation: `cmake --install BUILD [--prefix PREFIX]` puts the programs and the registration
# tool in PREFIX/bin, the platform library in PREFIX/lib and the filter modules in PREFIX/lib/qev,
# then registers the modules into the default registry (the per-user one under the XDG data
# folder, whatever QEV_REGISTRY says while installing), so that Torvane and Showfen work from any
# folder without QEV_REGISTRY. `cmake --build BUILD --target uninstall` unregisters them and
# removes what the install put there. A staged install (DESTDIR set) registers nothing: the
# modules are not where they will run from.
include(GNUInstallDirs)

set(QEV_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/qev)
# One search path serves the build tree (everything in bin/) and the installed layout, so the
# build-tree programs carry no padded path: CMake pads a build path with empty entries to rewrite
# it in place at install, and the loader reads an empty entry as the current folder.
set_target_properties(Torvane Showfen qev-regsvr PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN:$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
set_target_properties(${QEV_MODULES} PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN:$ORIGIN/..")

install(TARGETS Torvane Showfen qev-regsvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qevplatform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${QEV_MODULES} LIBRARY DESTINATION ${QEV_MODULE_DIR})

set(_qev_module_files)
foreach(m ${QEV_MODULES})
  list(APPEND _qev_module_files "${m}.so")
endforeach()

# Runs at install time, after the files are in place.
install(CODE "
  set(_modules \"${_qev_module_files}\")
  if(DEFINED ENV{DESTDIR} AND NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
    message(STATUS \"Staged install (DESTDIR): the modules are not registered\")
  else()
    set(_paths)
    foreach(m \${_modules})
      list(APPEND _paths \"\${CMAKE_INSTALL_PREFIX}/${QEV_MODULE_DIR}/\${m}\")
    endforeach()
    execute_process(COMMAND \${CMAKE_COMMAND} -E env --unset=QEV_REGISTRY
                            \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qev-regsvr\" \${_paths}
                    RESULT_VARIABLE _r)
    if(NOT _r EQUAL 0)
      message(FATAL_ERROR \"Registering the installed modules failed\")
    endif()
  endif()
")

# The uninstall step reads what the last install wrote (install_manifest.txt in the build
# folder): it unregisters the modules listed there, then removes the files.
file(WRITE ${CMAKE_BINARY_DIR}/qev_uninstall.cmake "
  set(_manifest \"${CMAKE_BINARY_DIR}/install_manifest.txt\")
  if(NOT EXISTS \${_manifest})
    message(FATAL_ERROR \"Nothing to uninstall: \${_manifest} is missing (run cmake --install first)\")
  endif()
  file(STRINGS \${_manifest} _files)
  set(_regsvr)
  set(_modules)
  foreach(f \${_files})
    if(f MATCHES \"/qev-regsvr$\")
      set(_regsvr \${f})
    elseif(f MATCHES \"/${QEV_MODULE_DIR}/[^/]+[.]so$\")
      list(APPEND _modules \${f})
    endif()
  endforeach()
  if(_regsvr AND _modules)
    execute_process(COMMAND \${CMAKE_COMMAND} -E env --unset=QEV_REGISTRY \${_regsvr} -u \${_modules}
                    RESULT_VARIABLE _r)
    if(NOT _r EQUAL 0)
      message(WARNING \"Unregistering the installed modules failed; the files are removed all the same\")
    endif()
  endif()
  # file(REMOVE) passes over a file that is already gone.
  foreach(f \${_files})
    message(STATUS \"Removing \${f}\")
    file(REMOVE \${f})
  endforeach()
")
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/qev_uninstall.cmake
  COMMENT "Unregistering and removing the installed Qev files")
