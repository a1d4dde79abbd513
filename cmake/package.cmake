# Install layout and the Debian package (scripts/package).
#   cmake --install: bin/rampart, bin/rampartctl, lib/systemd/system/rampart.service,
#                    etc/rampart/config.yaml (a commented example), the Prometheus alert rules
#                    and the Grafana dashboard under share/rampart, the user documentation
#                    (docs/, the runbook among it) under share/doc/rampart, under the prefix.
#   cpack -G DEB:    the same under /usr, the example config at /etc/rampart/config.yaml as a
#                    conffile (made readable to the rampart group only by postinst, as it
#                    holds secrets), the system user "rampart" made by postinst, stripped binaries
#                    and their debug symbols in a -dbgsym package.
install(TARGETS rampart rampartctl RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/rampart.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml DESTINATION etc/rampart)
# Debian's documentation files: the copyright and the changelog, compressed.
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION share/doc/rampart)
# The pages an operator reads, which link only to each other (testing.md, which links into the
# tree, is for developers of the tree).
install(FILES ${PROJECT_SOURCE_DIR}/docs/configuration.md ${PROJECT_SOURCE_DIR}/docs/deploying.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/metrics.md
              ${PROJECT_SOURCE_DIR}/docs/rampartctl.md ${PROJECT_SOURCE_DIR}/docs/delivery.md
              ${PROJECT_SOURCE_DIR}/docs/ban-lifecycle.md ${PROJECT_SOURCE_DIR}/docs/mail-relay.md
              ${PROJECT_SOURCE_DIR}/docs/runbook.md ${PROJECT_SOURCE_DIR}/docs/internals.md
        DESTINATION share/doc/rampart)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/rampart-rules.yml DESTINATION share/rampart/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/grafana/rampart.json DESTINATION share/rampart/grafana)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rampart)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rampart maintainers <rampart@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "login-defense daemon for game lobby servers")
set(CPACK_PACKAGE_DESCRIPTION "rampart records player logins from Kafka in the log service,\n\
blacklists the devices seen behind an address on request over RPC, and relays\n\
alert mails to webhooks.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)  # strips the binaries; their symbols go to rampart-dbgsym
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The configuration belongs in /etc, not under the /usr prefix.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/move_etc.cmake)
include(CPack)
