# What `cmake --install --component runtime` puts under the prefix: the application as a user's
# desktop finds it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/com.brevora.desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/com.brevora.desktop.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT runtime)
foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${BREVORA_ICON_DIR}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME com.brevora.desktop.png COMPONENT runtime)
endforeach()
install(FILES ${BREVORA_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME com.brevora.desktop.svg COMPONENT runtime)
install(FILES ${BREVORA_BUNDLE_ICONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/brevora/icons COMPONENT runtime)
