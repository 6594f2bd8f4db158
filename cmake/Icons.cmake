# The bundle icons, rendered at build time from the one drawing app/resources/brevora.svg.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(PNG2ICNS png2icns REQUIRED)
find_program(ICOTOOL icotool REQUIRED)

set(BREVORA_ICON_SVG ${PROJECT_SOURCE_DIR}/app/resources/brevora.svg)
set(BREVORA_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
set(BREVORA_BUNDLE_ICONS
  ${BREVORA_ICON_DIR}/32x32.png ${BREVORA_ICON_DIR}/128x128.png ${BREVORA_ICON_DIR}/128x128@2x.png
  ${BREVORA_ICON_DIR}/icon.icns ${BREVORA_ICON_DIR}/icon.ico)
add_custom_command(OUTPUT ${BREVORA_BUNDLE_ICONS}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/render_icons.sh ${BREVORA_ICON_SVG} ${BREVORA_ICON_DIR}
  DEPENDS ${BREVORA_ICON_SVG} ${PROJECT_SOURCE_DIR}/scripts/render_icons.sh
  COMMENT "Rendering the application icons")
add_custom_target(bundle_icons ALL DEPENDS ${BREVORA_BUNDLE_ICONS})
