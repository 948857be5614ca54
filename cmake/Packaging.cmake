# What `cmake --install` puts beside the programs and the plugin module (the systemd unit, its
# options file, the man pages, the package's changelog and copyright), and the Debian package that
# CPack makes of it all: `cpack -G DEB` in a build configured with the prefix /usr, as
# scripts/package.sh does.
#
# Layout with the prefix /usr (the programs and the module come from the install() rules in
# src/*/CMakeLists.txt):
#   /usr/bin/mukvz-host, /usr/bin/sma-sim
#   /usr/lib/<triplet>/mukvz/libpluginmrp.so, libMuKVZCommon.so, libMuKVZPlugins.so
#   /lib/systemd/system/mukvz-host.service, /etc/default/mukvz-host (a conffile)
#   /usr/share/man/man1/mukvz-host.1.gz, sma-sim.1.gz
#   /usr/share/doc/mukvz-mission-replay/changelog.gz, copyright
#   /usr/share/doc/mukvz-mission-replay/examples/haproxy.cfg (two hosts behind haproxy)
set(MRP_PACKAGE_NAME mukvz-mission-replay)
set(MRP_PACKAGE_MAINTAINER "MuKVZ Mission Replay Team <mission-replay@mukvz.example>")
set(MRP_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(MRP_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# Debian's systemd reads units from /lib/systemd/system; any other prefix keeps the unit inside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MRP_DEFAULT_UNIT_DIR /lib/systemd/system)
else()
  set(MRP_DEFAULT_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(MRP_SYSTEMD_UNIT_DIR ${MRP_DEFAULT_UNIT_DIR} CACHE PATH "Where the systemd unit is installed")

# The changelog's newest entry gives the package version, which must be the project's, and the
# date of the man pages, so that a rebuild of the same sources makes the same files.
file(STRINGS ${MRP_PACKAGING_DIR}/changelog mrp_changelog_head LIMIT_COUNT 1)
if(NOT mrp_changelog_head MATCHES "^${MRP_PACKAGE_NAME} \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: the first line does not name ${MRP_PACKAGE_NAME}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: its newest entry is ${CMAKE_MATCH_1}, the project "
                      "is ${PROJECT_VERSION}; add an entry for ${PROJECT_VERSION}")
endif()
file(STRINGS ${MRP_PACKAGING_DIR}/changelog mrp_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT mrp_changelog_trailer MATCHES ">  [A-Z][a-z][a-z], +[0-9]+ ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "packaging/changelog: no date in the newest entry's trailer line")
endif()
set(mrp_months Jan January Feb February Mar March Apr April May May Jun June Jul July Aug August
               Sep September Oct October Nov November Dec December)
list(FIND mrp_months ${CMAKE_MATCH_1} mrp_month_index)
math(EXPR mrp_month_index "${mrp_month_index} + 1")
list(GET mrp_months ${mrp_month_index} mrp_month)
set(MRP_MAN_DATE "${mrp_month} ${CMAKE_MATCH_2}")
set(MRP_MODULE_PATH ${CMAKE_INSTALL_PREFIX}/${MRP_MODULE_INSTALL_DIR}/libpluginmrp.so)
# The call timeout that the manual page names, read from the one constant that the code uses.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/rpc/link_times.h mrp_call_timeout
     REGEX "call_timeout_ms = [0-9]+")
if(NOT mrp_call_timeout MATCHES "call_timeout_ms = ([0-9]+)")
  message(FATAL_ERROR "src/rpc/link_times.h: no call_timeout_ms")
endif()
math(EXPR MRP_CALL_TIMEOUT_SECONDS "${CMAKE_MATCH_1} / 1000")
# The health route's probe of a silent link, likewise.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/rpc/link_times.h mrp_probe_times
     REGEX "probe_(after_silence|timeout)\\{[0-9]+\\}")
if(NOT mrp_probe_times MATCHES "probe_after_silence\\{([0-9]+)\\}")
  message(FATAL_ERROR "src/rpc/link_times.h: no probe_after_silence")
endif()
set(MRP_PROBE_AFTER_SILENCE_SECONDS ${CMAKE_MATCH_1})
if(NOT mrp_probe_times MATCHES "probe_timeout\\{([0-9]+)\\}")
  message(FATAL_ERROR "src/rpc/link_times.h: no probe_timeout")
endif()
set(MRP_PROBE_TIMEOUT_MS ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/rpc/link_times.h)

# Man pages and the changelog are installed compressed with gzip -9n (no name, no time stamp).
set(mrp_compressed)
foreach(page mukvz-host.1 sma-sim.1)
  configure_file(${MRP_PACKAGING_DIR}/${page}.in ${MRP_PACKAGING_OUT}/${page} @ONLY)
  list(APPEND mrp_compressed ${page})
endforeach()
configure_file(${MRP_PACKAGING_DIR}/changelog ${MRP_PACKAGING_OUT}/changelog COPYONLY)
list(APPEND mrp_compressed changelog)
set(mrp_compressed_outputs)
foreach(name IN LISTS mrp_compressed)
  add_custom_command(OUTPUT ${MRP_PACKAGING_OUT}/${name}.gz
    COMMAND gzip -9n -c ${MRP_PACKAGING_OUT}/${name} > ${MRP_PACKAGING_OUT}/${name}.gz
    DEPENDS ${MRP_PACKAGING_OUT}/${name}
    COMMENT "Compressing ${name}")
  list(APPEND mrp_compressed_outputs ${MRP_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(mrp_package_docs ALL DEPENDS ${mrp_compressed_outputs})

install(FILES ${MRP_PACKAGING_OUT}/mukvz-host.1.gz ${MRP_PACKAGING_OUT}/sma-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MRP_PACKAGING_OUT}/changelog.gz ${MRP_PACKAGING_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MRP_PACKAGE_NAME})
install(FILES ${MRP_PACKAGING_DIR}/haproxy/mukvz-host.cfg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MRP_PACKAGE_NAME}/examples RENAME haproxy.cfg)
install(FILES ${MRP_PACKAGING_DIR}/mukvz-host.service DESTINATION ${MRP_SYSTEMD_UNIT_DIR})
install(FILES ${MRP_PACKAGING_DIR}/mukvz-host.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME mukvz-host)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MRP_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MRP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "MuKVZ")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
# Folders 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MRP_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "gateway plugin for mission replay on the MuKVZ host platform
The mission-replay plugin module serves the replay operations (the
replay-file directory, replay records, open, pause and stop, plan
information, file size and position, speed, service configuration) over
HTTP, MQTT and the host's message bus, and forwards every call over one
persistent TCP link to the SMA micro service.
.
This package holds the module, mukvz-host (a host program with an HTTP
server, an MQTT client and a message bus on standard input), sma-sim (a
simulator of the SMA micro service), and a systemd unit that runs
mukvz-host on its embedded simulator.")
# Dependencies on Debian's libraries come from dpkg-shlibdeps; the host SDK libraries are the
# package's own, found through the programs' RUNPATH. procps has /bin/kill, which the unit's
# ExecReload runs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${MRP_PACKAGING_DIR}/conffiles ${MRP_PACKAGING_DIR}/postinst ${MRP_PACKAGING_DIR}/prerm
    ${MRP_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
