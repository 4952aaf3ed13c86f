# Installs the systemd unit with ExecStart pointing at the daemon's installed path. Run from
# cmake_install.cmake, which sets CMAKE_INSTALL_PREFIX; NPRH_UNIT_SOURCE and NPRH_BINDIR come
# from the install(CODE) before it.
get_filename_component(unit_name "${NPRH_UNIT_SOURCE}" NAME)
file(READ "${NPRH_UNIT_SOURCE}" unit)
string(REPLACE "/usr/bin/nimbrel-paas-runner-helper"
               "${CMAKE_INSTALL_PREFIX}/${NPRH_BINDIR}/nimbrel-paas-runner-helper" unit "${unit}")
set(unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(MAKE_DIRECTORY "${unit_dir}")
file(WRITE "${unit_dir}/${unit_name}" "${unit}")
message(STATUS "Installing: ${unit_dir}/${unit_name}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit_name}")
