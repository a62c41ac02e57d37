# Desktop integration, the installed user guide and the Debian package.
#
# Every install gets the desktop entry, its icon and the guide. The Debian
# package (`make package`, tessaron_<version>_amd64.deb) is made by CPack in
# a build of its own configured with cmake/deb_package_settings.cmake: a
# baseline instruction set and the /usr layout. The everyday build, made for
# this machine's processor, offers no package target.

option(TESSARON_DEB_PACKAGE "Offer the Debian package target (needs a baseline build, TESSARON_NATIVE=OFF)" OFF)

# A relative symbolic link PREFIX/<link> -> PREFIX/<target>, made at install
# time (also inside DESTDIR and CPack's staging tree).
function(tessaron_install_link target link)
  cmake_path(GET link PARENT_PATH link_dir)
  file(RELATIVE_PATH relative "/${link_dir}" "/${target}")
  install(CODE "
    set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link}\")
    get_filename_component(_dir \"\${_link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${_dir}\")
    file(REMOVE \"\${_link}\")
    file(CREATE_LINK \"${relative}\" \"\${_link}\" SYMBOLIC)
    message(STATUS \"Installing: \${_link} -> ${relative}\")")
endfunction()

# The desktop menu entry starts the installed launcher; its icon is the
# page's own.
set(TESSARON_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/${TESSARON_INSTALL_APP_DIR}/run_app")
configure_file(${PROJECT_SOURCE_DIR}/packaging/tessaron.desktop.in ${PROJECT_BINARY_DIR}/packaging/tessaron.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tessaron.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/app/www/images/favicon.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME tessaron.svg)

# The user guide is a page of the application; the documentation folder
# links to it (and to the style sheets it reads from ../vendor) rather than
# holding a second copy.
tessaron_install_link(${TESSARON_INSTALL_APP_DIR}/www/guide share/doc/tessaron/guide)
tessaron_install_link(${TESSARON_INSTALL_APP_DIR}/www/vendor share/doc/tessaron/vendor)

# tz_ui of the Python package looks for the launcher in app/ inside the
# package, then in app/ two levels above it. Where neither is the installed
# launcher, the package gets a link in its app/ folder. The module passes
# its own folder to tz_ui; the library folder it carries (unused) is still
# rewritten, so that no installed file names the build tree.
if(TESSARON_BUILD_PYTHON)
  install(CODE "
    execute_process(COMMAND \"$<TARGET_FILE:tessaron_relocate_library_dir>\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TESSARON_INSTALL_PYTHON_DIR}/tessaron/$<TARGET_FILE_NAME:tessaron_python>\"
                            \"\${CMAKE_INSTALL_PREFIX}/${TESSARON_INSTALL_LIBRARY_DIR}\"
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"cannot write the library folder into the installed Python module\")
    endif()")
  cmake_path(SET _python_app NORMALIZE "${TESSARON_INSTALL_PYTHON_DIR}/../app")
  cmake_path(SET _app NORMALIZE "${TESSARON_INSTALL_APP_DIR}")
  if(NOT _python_app STREQUAL _app)
    tessaron_install_link(${TESSARON_INSTALL_APP_DIR}/run_app ${TESSARON_INSTALL_PYTHON_DIR}/tessaron/app/run_app)
  endif()
endif()

if(NOT TESSARON_DEB_PACKAGE)
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -E echo "The Debian package is built for a baseline processor in a build of its own: run `make package` in the source folder."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()
if(TESSARON_NATIVE)
  message(FATAL_ERROR "The Debian package must run on other machines: configure it with TESSARON_NATIVE=OFF")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaron)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tessaron developers")
set(CPACK_PACKAGE_CONTACT "The Tessaron developers <tessaron@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Probability of Detection workbench for non-destructive testing")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/deb_description.txt)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Install with DESTDIR into the staging tree, so that install steps that
# write the installed prefix into files (the library folder of tz_ui) write
# /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# The shared libraries the programs and the module link (GTK, WebKitGTK,
# Cairo, Pango, TBB, fmt, xlsxwriter, NLopt, ...) come from dpkg-shlibdeps
# with the versions they need; what is loaded otherwise is named here: the
# interpreter the module was built for, NumPy, and the figures' font.
set(_depends "fonts-dejavu-core")
if(TESSARON_BUILD_PYTHON)
  find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
  math(EXPR _next_minor "${Python_VERSION_MINOR} + 1")
  string(PREPEND _depends "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), "
                          "python3 (<< ${Python_VERSION_MAJOR}.${_next_minor}), python3-numpy, ")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
# Browser mode opens the page with xdg-open; programs built against the
# static library need the headers of the libraries it uses.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# (One string: two would be joined as a list, with a ";" inside the field.)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "libeigen3-dev, libfmt-dev, libtbb-dev, libnlopt-cxx-dev, libboost-math-dev, libcairo2-dev, libpango1.0-dev, libsqlite3-dev, libssl-dev")
include(CPack)
