# What `cmake --install` puts on an operator's host, and the Debian package that carries it.
# scripts/package builds a Release and runs CPack with these settings.
include(GNUInstallDirs)

set(kPackageName corvane-snowflake-opstools)
set(kDocDir ${CMAKE_INSTALL_DATADIR}/doc/${kPackageName})

install(TARGETS keelmark tidewheel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages carry the build settings of this build, and are installed compressed as Debian
# wants them (gzip -n: no name or time stamp, so the package is reproducible).
set(kManPages)
foreach(page keelmark tidewheel)
  configure_file(docs/man/${page}.1.in man/${page}.1 @ONLY)
  add_custom_command(OUTPUT man/${page}.1.gz
    COMMAND gzip -9nc ${page}.1 > ${page}.1.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  list(APPEND kManPages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(manpages DEPENDS ${kManPages})
install(FILES ${kManPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

add_custom_command(OUTPUT changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(package_docs DEPENDS changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz packaging/copyright
        DESTINATION ${kDocDir})
install(FILES docs/operator-guide.md DESTINATION ${kDocDir})
install(DIRECTORY docs/iam docs/examples DESTINATION ${kDocDir})

# `install` builds only what it installs, so a package build need not compile the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${kPackageName})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane platform team <snowflake-admins@corvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Snowflake account provisioning and key rotation tools")
# Debian wants the long description in lines of less than 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Two run-once operator tools for Corvane's Snowflake accounts, whose\n\
credentials are kept in AWS Secrets Manager: keelmark provisions a new\n\
Snowflake account in the organisation and stores its administrator secret;\n\
tidewheel rotates the RSA key pairs of the two Snowflake service users.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The package's files belong to root, whoever builds it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
