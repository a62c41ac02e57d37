# Initial cache of the build that makes the Debian package (`make package`):
#   cmake -C cmake/deb_package_settings.cmake -S . -B build/package
# A baseline x86-64 build (no -march=native), so that the package runs on
# other machines, laid out under /usr; only what the package holds is built.
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "")
set(TESSARON_NATIVE OFF CACHE BOOL "")
set(TESSARON_BUILD_TESTS OFF CACHE BOOL "")
set(TESSARON_BUILD_BENCH OFF CACHE BOOL "")
set(TESSARON_BUILD_EXAMPLES OFF CACHE BOOL "")
set(TESSARON_BUILD_PYTHON ON CACHE BOOL "")
# /usr/lib/tessaron holds the archives and, in app/, the launcher with its
# page (where tz_ui looks first); the Python package goes where Debian's
# python3 finds it.
set(TESSARON_INSTALL_LIBRARY_DIR lib/tessaron CACHE STRING "")
set(TESSARON_INSTALL_APP_DIR lib/tessaron/app CACHE STRING "")
set(TESSARON_INSTALL_PYTHON_DIR lib/python3/dist-packages CACHE STRING "")
set(TESSARON_DEB_PACKAGE ON CACHE BOOL "")
