# The icon set, rendered at build time from the one source drawing in icons/.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ZELKOR_APP_ID "com.quarrowind.skyloom")
set(ICON_SOURCE ${CMAKE_SOURCE_DIR}/icons/${ZELKOR_APP_ID}.svg)
set(ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(ICON_SIZES 16 32 48 64 128 256 512)
# The sizes the window offers from its embedded images: a larger one exceeds what GDK puts
# into one X request and would be dropped anyway.
set(WINDOW_ICON_SIZES 16 32 48 64 128)

set(ICON_PNGS)
set(WINDOW_ICON_PNGS)
foreach(size ${ICON_SIZES})
  set(dir ${ICON_DIR}/hicolor/${size}x${size}/apps)
  set(png ${dir}/${ZELKOR_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${ICON_SOURCE}
    DEPENDS ${ICON_SOURCE} VERBATIM)
  list(APPEND ICON_PNGS ${png})
  if(size IN_LIST WINDOW_ICON_SIZES)
    list(APPEND WINDOW_ICON_PNGS ${png})
  endif()
endforeach()

# The packaging set of other platforms (32x32.png, 128x128.png, 128x128@2x.png, .icns, .ico).
set(PACKAGING_ICONS ${ICON_DIR}/32x32.png ${ICON_DIR}/128x128.png ${ICON_DIR}/128x128@2x.png
    ${ICON_DIR}/icon.icns ${ICON_DIR}/icon.ico)
add_custom_command(
  OUTPUT ${PACKAGING_ICONS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/pack_icons.py ${ICON_DIR}
          ${ICON_DIR}/hicolor ${ZELKOR_APP_ID}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/pack_icons.py ${ICON_PNGS} VERBATIM)
add_custom_target(icons ALL DEPENDS ${ICON_PNGS} ${PACKAGING_ICONS})

# The splash page and the window icons, compiled into the launcher as a GResource.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(RESOURCE_XML ${GEN_DIR}/assets.gresource.xml)
set(resource_files "    <file>index.html</file>\n")
foreach(size ${WINDOW_ICON_SIZES})
  string(APPEND resource_files
         "    <file alias=\"icons/${size}.png\">${size}x${size}/apps/${ZELKOR_APP_ID}.png</file>\n")
endforeach()
file(WRITE ${RESOURCE_XML}.in "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n"
     "  <gresource prefix=\"/zelkor\">\n${resource_files}  </gresource>\n</gresources>\n")
configure_file(${RESOURCE_XML}.in ${RESOURCE_XML} COPYONLY)
add_custom_command(
  OUTPUT ${GEN_DIR}/assets_resource.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name zelkor_assets
          --sourcedir=${CMAKE_SOURCE_DIR}/assets --sourcedir=${ICON_DIR}/hicolor
          --target=${GEN_DIR}/assets_resource.c ${RESOURCE_XML}
  DEPENDS ${RESOURCE_XML} ${CMAKE_SOURCE_DIR}/assets/index.html ${WINDOW_ICON_PNGS}
  COMMENT "Compiling the splash page and window icons into a resource" VERBATIM)
