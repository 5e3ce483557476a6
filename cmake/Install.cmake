# Install layout: `cmake --install build [--prefix /usr]`.
# The tool runs as root on the PBX host, so it goes to sbin and its manual
# page to section 8.
include(GNUInstallDirs)

# A Debian package carries the license in its copyright file instead.
option(KT_INSTALL_LICENSE "Install LICENSE into the documentation folder" ON)

install(TARGETS kt-dahua-set kt-dahua-set-guard kt-dahua-set-preview
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/kt-dahua-set.8 ${PROJECT_SOURCE_DIR}/doc/kt-dahua-set-guard.8
              ${PROJECT_SOURCE_DIR}/doc/kt-dahua-set-preview.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/doc/examples/kta_config.json
              ${PROJECT_SOURCE_DIR}/doc/examples/kt-dahua-set-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(KT_INSTALL_LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
