# Install rules and the Debian package.
#
#   cmake --build build --target package        build/tq-vitess-metrics_<version>_<arch>.deb
#   DESTDIR=/tmp/root cmake --install build --prefix /usr
#
# The programs, the documentation, the systemd unit and the tmpfiles.d entry
# follow the install prefix (/usr in the package; systemd also looks in
# /usr/local/lib). The configuration goes where the agent looks for it,
# /etc/tervane, and the log and state directories under /var, whatever the
# prefix. The unit is written at install time so that it names the binary
# at the prefix actually installed to.
#
# Packaging files live in packaging/: the unit, the configuration file (a
# conffile), the per-host environment file example, the tmpfiles.d entry and
# the maintainer scripts in packaging/debian/.

include(GNUInstallDirs)

set(TQ_PACKAGE_MAINTAINER "Tervane <packages@tervane.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(tq_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(tq_pkg_bin ${PROJECT_BINARY_DIR}/packaging)
set(tq_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tq-vitess-metrics)

install(TARGETS tq-vitess-metrics tq-digest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${tq_pkg_src}/tq-vitess-metrics.conf DESTINATION /etc/tervane)
install(DIRECTORY DESTINATION /var/log/tervane/tq-vitess-metrics)
install(DIRECTORY DESTINATION /var/lib/tq-vitess-metrics)

# The changelog and the manual pages go compressed, as Debian wants them.
# The changelog's date is that of the last commit, so that packages of the
# same sources come out the same.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                OUTPUT_VARIABLE TQ_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TQ_DEB_DATE)
  string(TIMESTAMP TQ_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(TQ_DEB_VERSION ${PROJECT_VERSION})
set(TQ_DEB_MAINTAINER ${TQ_PACKAGE_MAINTAINER})
# configure_file makes an edit of the source rerun the configuration.
function(tq_gzipped_doc in out)
  string(REGEX REPLACE "\\.gz$" "" plain ${out})
  configure_file(${in} ${plain} @ONLY)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${plain} OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
tq_gzipped_doc(${tq_pkg_src}/changelog.in ${tq_pkg_bin}/changelog.gz)
tq_gzipped_doc(${tq_pkg_src}/man/tq-vitess-metrics.1.in ${tq_pkg_bin}/man/tq-vitess-metrics.1.gz)
tq_gzipped_doc(${tq_pkg_src}/man/tq-digest.1.in ${tq_pkg_bin}/man/tq-digest.1.gz)

install(FILES README.md ${tq_pkg_src}/copyright ${tq_pkg_bin}/changelog.gz DESTINATION ${tq_docdir})
install(FILES ${tq_pkg_src}/tq-vitess-metrics.env DESTINATION ${tq_docdir}/examples)
install(FILES ${tq_pkg_bin}/man/tq-vitess-metrics.1.gz ${tq_pkg_bin}/man/tq-digest.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tq_pkg_src}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME tq-vitess-metrics.conf)

install(CODE "
  set(TQ_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(TQ_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${tq_docdir}\")
  configure_file(\"${tq_pkg_src}/tq-vitess-metrics@.service.in\" \"${tq_pkg_bin}/tq-vitess-metrics@.service\" @ONLY)
")
install(FILES ${tq_pkg_bin}/tq-vitess-metrics@.service DESTINATION lib/systemd/system)

# The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq-vitess-metrics)
set(CPACK_PACKAGE_VENDOR Tervane)
set(CPACK_PACKAGE_CONTACT ${TQ_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tervane's monitoring agent for Vitess servers")
set(CPACK_PACKAGE_DESCRIPTION
    "tq-vitess-metrics watches one vtgate or vttablet through its HTTP status\n"
    "endpoint and sends server metrics, query statistics, query samples with\n"
    "their plans and health reports to Tervane. Run one instance per watched\n"
    "server: tq-vitess-metrics@<host-id>.service. tq-digest shows the digest\n"
    "and query identifier the agent gives a statement.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tq_pkg_src}/debian/conffiles ${tq_pkg_src}/debian/postinst
    ${tq_pkg_src}/debian/prerm ${tq_pkg_src}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The binaries go stripped: 3 MB instead of 70. Stack traces keep their
# function names, which come from the dynamic symbol table, and the offsets
# they print resolve against the unstripped binary of the same build. (No
# dbgsym package: CPack of CMake 3.25 writes the staging paths into its
# md5sums.)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")
include(CPack)
