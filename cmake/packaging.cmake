# Installation into the usual places and the Debian package (CPack's DEB generator).
# The program goes to bin/, the application library and its alarm tone module to a
# private folder that the program reaches through its RUNPATH, relative to itself, so
# the unpacked package runs from wherever it lies. The stand-ins, tests and benchmarks
# are not installed.

include(GNUInstallDirs)

# A development build carries the commit it was built from; a build of the commit
# tagged v<version> is the release itself. "~" sorts a development build before its
# release in Debian's version order, and the commit date sorts builds among themselves.
set(TALVERO_VERSION "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --exact-match --tags HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE talvero_tag
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" show -s --format=%cd.g%h --date=format:%Y%m%d HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE talvero_commit
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(talvero_commit AND NOT talvero_tag STREQUAL "v${PROJECT_VERSION}")
    set(TALVERO_VERSION "${PROJECT_VERSION}~git${talvero_commit}")
  endif()
endif()
string(TIMESTAMP TALVERO_MAN_DATE "%Y-%m-%d" UTC)
configure_file(packaging/talvero_version.h.in generated/talvero_version.h @ONLY)
target_include_directories(talvero-scada PRIVATE "${PROJECT_BINARY_DIR}/generated")

# Debian's multiarch folder for a package's private libraries; no ldconfig needed there.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(talvero_private_libdir "lib/${CMAKE_LIBRARY_ARCHITECTURE}/talvero-scada")
else()
  set(talvero_private_libdir "${CMAKE_INSTALL_LIBDIR}/talvero-scada")
endif()
if(NOT APPLE)
  set_target_properties(talvero-scada PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${talvero_private_libdir}")
  install(TARGETS talvero-scada RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(TARGETS talvero_app LIBRARY DESTINATION "${talvero_private_libdir}" NAMELINK_SKIP)
  # The alarm tone module: the library looks for it in its own folder.
  if(TARGET talvero_tone)
    install(TARGETS talvero_tone LIBRARY DESTINATION "${talvero_private_libdir}")
  endif()
endif()

# Desktop entry, metainfo, manual page and icons. The PNG sizes are rendered from the
# one SVG at build time; nothing generated is kept in the sources.
find_program(TALVERO_RSVG rsvg-convert)
find_program(TALVERO_GZIP gzip)
if(NOT APPLE AND TALVERO_RSVG AND TALVERO_GZIP)
  set(pkg "${PROJECT_SOURCE_DIR}/packaging")
  set(out "${PROJECT_BINARY_DIR}/packaging")
  configure_file("${pkg}/ru.talvero.scada.metainfo.xml" "${out}/ru.talvero.scada.metainfo.xml" @ONLY)
  configure_file("${pkg}/talvero-scada.1.in" "${out}/talvero-scada.1" @ONLY)
  set(generated "${out}/talvero-scada.1.gz" "${out}/changelog.gz")
  add_custom_command(OUTPUT "${out}/talvero-scada.1.gz"
    COMMAND "${TALVERO_GZIP}" -9n -c "${out}/talvero-scada.1" > "${out}/talvero-scada.1.gz"
    DEPENDS "${out}/talvero-scada.1" VERBATIM)
  add_custom_command(OUTPUT "${out}/changelog.gz"
    COMMAND "${TALVERO_GZIP}" -9n -c "${pkg}/changelog" > "${out}/changelog.gz"
    DEPENDS "${pkg}/changelog" VERBATIM)
  foreach(size 16 24 32 48 64 128 256 512)
    set(png "${out}/icons/${size}x${size}/talvero-scada.png")
    add_custom_command(OUTPUT "${png}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}/icons/${size}x${size}"
      COMMAND "${TALVERO_RSVG}" -w ${size} -h ${size} "${pkg}/talvero-scada.svg" -o "${png}"
      DEPENDS "${pkg}/talvero-scada.svg" VERBATIM)
    list(APPEND generated "${png}")
    install(FILES "${png}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
  endforeach()
  add_custom_target(talvero_package_files ALL DEPENDS ${generated})

  install(FILES "${pkg}/talvero-scada.svg" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
  install(FILES "${pkg}/talvero-scada.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  # The access file's type; the package system's triggers rebuild the MIME cache.
  install(FILES "${pkg}/talvero-scada-mime.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/mime/packages"
          RENAME talvero-scada.xml)
  install(FILES "${out}/ru.talvero.scada.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  install(FILES "${out}/talvero-scada.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${pkg}/copyright" "${out}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/talvero-scada")
  set(TALVERO_PACKAGING ON)
endif()

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE talvero_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT talvero_deb_arch)
  set(talvero_deb_arch amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvero-scada)
set(CPACK_PACKAGE_VERSION "${TALVERO_VERSION}")
set(CPACK_PACKAGE_VENDOR TALVERO)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator console of a small hydroelectric station")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"TALVERO SCADA is the desktop operator and administration client of a small
hydroelectric station. It shows the unit live from MQTT telemetry: an
animated isometric drawing of the crossflow turbine and drive, and a
three-phase one-line diagram. It administers the station server over its
HTTP management API, reads the station's event journal and sets up secure
remote access (MQTT over TLS, WireGuard tunnels through a VPS, an encrypted
portable access file). It never talks to plant equipment.
.
The interface is in Russian.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TALVERO maintainers <maintainers@talvero.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://talvero.example/")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${talvero_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The drawings and pages are set in Inter; without it they fall back to another face.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-inter")
# The private library is found through the program's RUNPATH, not the system's paths.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME "talvero-scada_${TALVERO_VERSION}_${talvero_deb_arch}.deb")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)

find_program(TALVERO_LINTIAN lintian)
# The sanitizer build packages nothing new: its binaries are the same program, only slower.
if(TALVERO_BUILD_TESTS AND TALVERO_PACKAGING AND TALVERO_LINTIAN AND NOT TALVERO_SANITIZE)
  add_test(NAME package_checks COMMAND "${PROJECT_SOURCE_DIR}/tests/package_checks.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(package_checks PROPERTIES TIMEOUT 300)
endif()
