# Run at install time (install(CODE)), when CMAKE_INSTALL_PREFIX is the prefix actually installed
# to: `cmake --install --prefix`, or /usr for the Debian package. Under /usr, Debian 12 keeps
# configuration in /etc and units in /lib/systemd/system; under any other prefix both stay below it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kavro_sysconf_dir /etc)
  set(kavro_unit_dir /lib/systemd/system)
else()
  set(kavro_sysconf_dir "${CMAKE_INSTALL_PREFIX}/etc")
  set(kavro_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
