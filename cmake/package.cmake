# What `make install` puts where, and the Debian package made from it
# (cmake --build BUILD --target package -> kivdata_<version>_amd64.deb).
set(KIV_DEB ${PROJECT_BINARY_DIR}/deb)
file(MAKE_DIRECTORY ${KIV_DEB})

# The unit as installed: the programs are in /usr/bin.
file(READ ${PROJECT_SOURCE_DIR}/deploy/kivdata@.service unit)
string(REPLACE "/usr/local/bin/kivdata" "/usr/bin/kivdata" unit "${unit}")
file(WRITE ${KIV_DEB}/kivdata@.service "${unit}")

# Debian wants the changelog compressed reproducibly (no name, no time stamp).
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${KIV_DEB}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${KIV_DEB}/changelog)
foreach(page kivdata.1 kivrelay.1 kivdata-compare.1)
  file(READ ${PROJECT_SOURCE_DIR}/deploy/man/${page} text)
  string(REPLACE "@VERSION@" "${PROJECT_VERSION}" text "${text}")
  file(WRITE ${KIV_DEB}/${page} "${text}")
  execute_process(COMMAND gzip -9nf ${KIV_DEB}/${page})
endforeach()

install(TARGETS kivdata kivrelay kivdata-compare RUNTIME DESTINATION bin)
install(FILES ${KIV_DEB}/kivdata@.service DESTINATION /lib/systemd/system)
install(FILES deploy/kivdata.ini DESTINATION /etc/kivdata
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
set(KIV_DOC share/doc/kivdata)
install(FILES ${KIV_DEB}/kivdata.1.gz ${KIV_DEB}/kivrelay.1.gz ${KIV_DEB}/kivdata-compare.1.gz
        DESTINATION share/man/man1)
install(FILES README.md docs/production.md docs/database.md docs/robustness.md docs/clients.md
              docs/migration.md
              deploy/debian/copyright ${KIV_DEB}/changelog.gz
        DESTINATION ${KIV_DOC})
install(FILES deploy/nginx/kivdata.conf deploy/nginx/kivdata-proxy.conf deploy/kivdata.ini
              scripts/make-sample-db.sh
        DESTINATION ${KIV_DOC}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivdata)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "KivData maintainers <kivdata@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SOAP service publishing the ForwardMail table as marked-up text")
# The synopsis line comes from the summary above; this is the long description.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "KivData is a SOAP 1.1 web service (rpc style, SOAP encoding) that publishes\n"
  "the rows of the database table ForwardMail: GetAllData, GetUserData and\n"
  "MakeXMLStr, with WSDL documents, HTML service pages and a WS-Inspection\n"
  "document. kivdata --http serves HTTP/1.1 itself, one instance per port under\n"
  "systemd (kivdata@PORT), behind nginx; kivrelay is the development relay.\n"
  "kivdata-compare replays recorded SOAP traffic (HAR, pcap, request files)\n"
  "against the old and the new service and reports every difference.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SQL Server, the production database, is reached through FreeTDS; the embedded SQLite
# database needs its driver only when configured. PostgreSQL's client, libpq, is linked
# (the shared-library dependencies name it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, tdsodbc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsqliteodbc, nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
