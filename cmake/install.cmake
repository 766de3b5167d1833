# Installation: the program, its desktop entry, its icon in the hicolor
# theme (512 px as drawn; 48, 128 and 256 px scaled from it at build time by
# tools/scale_icon) and its AppStream metainfo. `cmake --install BUILD
# --prefix DIR` (or `make install PREFIX=DIR`) puts them under DIR.
include(GNUInstallDirs)

# The AppStream id: reverse DNS of a domain the project controls. The
# default is a placeholder, like the MusicBrainz contact address; set a real
# one for any build you hand out.
set(TOLVAREN_APP_ID "org.example.Tolvaren" CACHE STRING "AppStream component id (reverse DNS)")

install(TARGETS tolvaren RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  set(ICON_PNG ${CMAKE_SOURCE_DIR}/assets/icon.png)
  set(HICOLOR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  add_executable(scale_icon ${CMAKE_SOURCE_DIR}/tools/scale_icon.cpp)
  target_compile_options(scale_icon PRIVATE ${TOLVAREN_WARNINGS})
  set(scaled_icons)
  foreach(size 48 128 256)
    set(icon ${CMAKE_BINARY_DIR}/icons/${size}/tolvaren.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}
      COMMAND scale_icon ${ICON_PNG} ${icon} ${size}
      DEPENDS scale_icon ${ICON_PNG}
      COMMENT "Scaling the icon to ${size} px")
    list(APPEND scaled_icons ${icon})
    install(FILES ${icon} DESTINATION ${HICOLOR}/${size}x${size}/apps)
  endforeach()
  add_custom_target(tolvaren_icons ALL DEPENDS ${scaled_icons})
  install(FILES ${ICON_PNG} DESTINATION ${HICOLOR}/512x512/apps RENAME tolvaren.png)

  install(FILES ${CMAKE_SOURCE_DIR}/assets/tolvaren.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  set(METAINFO ${CMAKE_BINARY_DIR}/${TOLVAREN_APP_ID}.metainfo.xml)
  configure_file(${CMAKE_SOURCE_DIR}/assets/tolvaren.metainfo.xml.in ${METAINFO} @ONLY)
  install(FILES ${METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
