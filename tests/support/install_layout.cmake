# Installs the runtime component into PREFIX and checks that every file is in its standard place.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" --component runtime
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed: ${result}")
endif()
set(expected
  bin/brevora
  bin/brevora-capture
  share/applications/com.brevora.desktop.desktop
  share/metainfo/com.brevora.desktop.metainfo.xml
  share/icons/hicolor/32x32/apps/com.brevora.desktop.png
  share/icons/hicolor/128x128/apps/com.brevora.desktop.png
  share/icons/hicolor/256x256/apps/com.brevora.desktop.png
  share/icons/hicolor/scalable/apps/com.brevora.desktop.svg
  share/brevora/icons/32x32.png
  share/brevora/icons/128x128.png
  share/brevora/icons/128x128@2x.png
  share/brevora/icons/icon.icns
  share/brevora/icons/icon.ico)
foreach(path ${expected})
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endforeach()
# Nothing for developers (headers, static libraries) in the application's install.
file(GLOB_RECURSE extra RELATIVE "${PREFIX}" "${PREFIX}/include/*" "${PREFIX}/*.a")
if(extra)
  message(FATAL_ERROR "development files in the runtime install: ${extra}")
endif()
execute_process(COMMAND "${PREFIX}/bin/brevora" --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version STREQUAL "Brevora 0.1.0")
  message(FATAL_ERROR "brevora --version printed '${version}'")
endif()
