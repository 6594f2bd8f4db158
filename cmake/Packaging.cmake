# The Debian package of the runtime install (see Install.cmake).
if(BREVORA_GGML_MODULES)
  # whisper.cpp and ggml in the application's private library directory, their modules beside.
  set(module_names cpu vulkan)
  foreach(level x64 sse42 sandybridge ivybridge piledriver haswell skylakex cannonlake cascadelake icelake
      cooperlake zen4 alderlake sapphirerapids)
    list(APPEND module_names cpu-${level})
  endforeach()
  set(ggml_modules)
  foreach(name ${module_names})
    if(TARGET ggml-${name})
      list(APPEND ggml_modules ggml-${name})
    endif()
  endforeach()
  install(TARGETS whisper parakeet ggml ggml-base ${ggml_modules}
    LIBRARY DESTINATION ${BREVORA_PRIVATE_LIBDIR} NAMELINK_SKIP COMPONENT runtime
    # ggml's header list is relative to its own directory: installed by whisper.cpp's rules instead.
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT whisper_development EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevora)
set(CPACK_PACKAGE_VENDOR Brevora)
set(CPACK_PACKAGE_CONTACT "Brevora <support@brevora.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting notes transcribed on your own computer")
set(CPACK_PACKAGE_DESCRIPTION "Brevora shows the Brevora web application in its own windows and transcribes both sides of a meeting locally: with Whisper where a GPU transcribes, with Parakeet on the CPU.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME brevora)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME brevora_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's Wayland platform is a plugin, which no library links: GNOME and KDE start Wayland sessions.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "qt6-wayland")
# dpkg-shlibdeps reads $ORIGIN as the installed place, but the private libraries are still in the
# staging tree, its working directory.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ".${CPACK_PACKAGING_INSTALL_PREFIX}/${BREVORA_PRIVATE_LIBDIR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
