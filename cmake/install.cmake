# What `cmake --install` lays out under the prefix, and the packages CPack
# makes of the same tree (`make package`). ARCH is the multiarch directory
# (lib/x86_64-linux-gnu on Debian; plain lib where the compiler names none).
#
#   lib/tarvelin/                 the programs of an installation directory:
#                                 tarvelin, updater, updater.ini, updater.png
#                                 and a dependentlibs.list naming the engine
#   ARCH/tarvelin/libvlmalloc.so  the preload allocator (a private directory)
#   ARCH/tarvelin-examples/       the example engine libqir.so
#   bin/                          the publisher tools upq, qbdiff, make-update
#   include/vlm/                  the engine SDK: public headers,
#   ARCH/cmake/Vlm/               find_package(Vlm CONFIG) -> Vlm::engine,
#   ARCH/pkgconfig/vlm.pc         the same for pkg-config,
#   ARCH/vlm/                     the runtime stub for link-time checks
#   share/man/man1/               a page for every program and tool
#   share/doc/PACKAGE/            each package's README, copyright and
#                                 changelog; the format documents go with the
#                                 tools, the example engine's sources with
#                                 the SDK
#
# Every path below is relative to the prefix, which `cmake --install --prefix`
# (or `make install PREFIX=`) picks at install time: the SDK files find the
# headers relative to their own location, except that vlm.pc names /usr
# itself when installed there (so that pkg-config drops /usr/include).
#
# The packages (Debian, by component): tarvelin (programs), tarvelin-dev
# (SDK), tarvelin-tools (publisher tools), tarvelin-examples (the example
# engine). Sanitizer builds have no tarvelin and no libvlmalloc.so: only what
# exists is installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VLM_INSTALL_ARCHLIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(VLM_INSTALL_ARCHLIBDIR lib)
endif()
set(VLM_INSTALL_APPDIR lib/tarvelin)
set(VLM_INSTALL_PRIVATEDIR ${VLM_INSTALL_ARCHLIBDIR}/tarvelin)
set(VLM_INSTALL_EXAMPLEDIR ${VLM_INSTALL_ARCHLIBDIR}/tarvelin-examples)
set(VLM_INSTALL_CMAKEDIR ${VLM_INSTALL_ARCHLIBDIR}/cmake/Vlm)
set(VLM_INSTALL_PKGCONFIGDIR ${VLM_INSTALL_ARCHLIBDIR}/pkgconfig)
set(VLM_INSTALL_STUBDIR ${VLM_INSTALL_ARCHLIBDIR}/vlm)
set(VLM_INSTALL_MAN1DIR ${CMAKE_INSTALL_MANDIR}/man1)
foreach(dir CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR CMAKE_INSTALL_DATADIR
            CMAKE_INSTALL_MANDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} (${${dir}}) must be relative to the prefix")
  endif()
endforeach()

# Components and the Debian packages made of them.
set(VLM_COMPONENTS programs dev tools examples)
set(VLM_PACKAGE_programs tarvelin)
set(VLM_PACKAGE_dev tarvelin-dev)
set(VLM_PACKAGE_tools tarvelin-tools)
set(VLM_PACKAGE_examples tarvelin-examples)

# --- programs: the installation directory's programs and their files -------
foreach(program tarvelin updater)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VLM_INSTALL_APPDIR} COMPONENT programs)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/examples/updater.ini
              ${PROJECT_SOURCE_DIR}/examples/updater.png
              ${PROJECT_SOURCE_DIR}/examples/dependentlibs.list
        DESTINATION ${VLM_INSTALL_APPDIR} COMPONENT programs)
if(TARGET vlmalloc)
  install(TARGETS vlmalloc LIBRARY DESTINATION ${VLM_INSTALL_PRIVATEDIR} COMPONENT programs)
endif()

# --- examples: the example engine ------------------------------------------
if(TARGET vlm_example_engine_v1)
  install(TARGETS vlm_example_engine_v1 LIBRARY DESTINATION ${VLM_INSTALL_EXAMPLEDIR}
          COMPONENT examples)
endif()

# --- tools: the publisher tools; make-update finds upq and qbdiff next to
# itself ---------------------------------------------------------------------
foreach(tool upq qbdiff)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
# The build's copy: it carries the product version.
install(PROGRAMS ${PROJECT_BINARY_DIR}/tools/make-update DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)

# --- dev: the engine SDK. An engine compiles against the public headers and
# binds to tarvelin's exported runtime when tarvelin loads it: it links no
# library of ours, so Vlm::engine carries only the headers, C++20 (what the
# headers need) and threads. ---------------------------------------------------
add_library(vlm_engine INTERFACE)
add_library(Vlm::engine ALIAS vlm_engine)
set_target_properties(vlm_engine PROPERTIES EXPORT_NAME engine)
target_include_directories(vlm_engine INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(vlm_engine INTERFACE cxx_std_20)
target_link_libraries(vlm_engine INTERFACE Threads::Threads)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vlm
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(TARGETS vlm_engine EXPORT VlmTargets COMPONENT dev)
# The runtime stub, for link-time checks of an engine's runtime names only.
if(TARGET vlm_runtime_stub)
  install(TARGETS vlm_runtime_stub EXPORT VlmTargets
          LIBRARY DESTINATION ${VLM_INSTALL_STUBDIR} COMPONENT dev)
endif()
install(EXPORT VlmTargets NAMESPACE Vlm:: DESTINATION ${VLM_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VlmConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/sdk/VlmConfig.cmake
                              INSTALL_DESTINATION ${VLM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sdk/VlmConfigVersion.cmake
                                 VERSION ${VLM_PRODUCT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sdk/VlmConfig.cmake
              ${PROJECT_BINARY_DIR}/sdk/VlmConfigVersion.cmake
        DESTINATION ${VLM_INSTALL_CMAKEDIR} COMPONENT dev)

# vlm.pc in two forms: under the prefix /usr it names /usr (pkg-config then
# drops -I/usr/include as a system directory); anywhere else it locates the
# prefix from its own directory (${pcfiledir}), so the tree stays relocatable.
# The choice is made at install time, when the prefix is known.
file(RELATIVE_PATH VLM_PC_UP /prefix/${VLM_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" VLM_PC_UP "${VLM_PC_UP}")
set(VLM_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(VLM_PC_STUBDIR ${VLM_INSTALL_STUBDIR})
set(VLM_PC_PREFIX "\${pcfiledir}/${VLM_PC_UP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vlm.pc.in ${PROJECT_BINARY_DIR}/sdk/relocatable/vlm.pc
               @ONLY)
set(VLM_PC_PREFIX "/usr")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vlm.pc.in ${PROJECT_BINARY_DIR}/sdk/usr/vlm.pc @ONLY)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(vlm_pc \"${PROJECT_BINARY_DIR}/sdk/usr/vlm.pc\")
  else()
    set(vlm_pc \"${PROJECT_BINARY_DIR}/sdk/relocatable/vlm.pc\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VLM_INSTALL_PKGCONFIGDIR}\"
       TYPE FILE FILES \"\${vlm_pc}\")
" COMPONENT dev)

# --- documents -----------------------------------------------------------------
set(VLM_DOCDIR_programs ${CMAKE_INSTALL_DATADIR}/doc/${VLM_PACKAGE_programs})
set(VLM_DOCDIR_dev ${CMAKE_INSTALL_DATADIR}/doc/${VLM_PACKAGE_dev})
set(VLM_DOCDIR_tools ${CMAKE_INSTALL_DATADIR}/doc/${VLM_PACKAGE_tools})
install(FILES ${PROJECT_SOURCE_DIR}/docs/readme/README.md
              ${PROJECT_SOURCE_DIR}/docs/readme/README.installation.md
        DESTINATION ${VLM_DOCDIR_programs} COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/docs/readme/README.engine.md
        DESTINATION ${VLM_DOCDIR_dev} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/engine/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/engine/Makefile
              ${PROJECT_SOURCE_DIR}/examples/engine/engine.cc
              ${PROJECT_SOURCE_DIR}/examples/engine/update_check.cc
              ${PROJECT_SOURCE_DIR}/examples/engine/update_check.h
        DESTINATION ${VLM_DOCDIR_dev}/examples/engine COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/readme/README.publishing.md
        DESTINATION ${VLM_DOCDIR_tools} COMPONENT tools)
file(GLOB VLM_FORMAT_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${VLM_FORMAT_DOCS} DESTINATION ${VLM_DOCDIR_tools}/formats COMPONENT tools)

# Manual pages, compressed as Debian wants them (gzip -9n).
set(VLM_MAN_programs tarvelin.1 tarvelin-updater.1)
set(VLM_MAN_tools upq.1 qbdiff.1 make-update.1)
set(VLM_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
find_program(VLM_GZIP gzip REQUIRED)
set(VLM_PACKAGING_FILES)
# vlm_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed, without a name or time
# stamp, so that the packages are reproducible.
function(vlm_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${VLM_GZIP} -9nc ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(VLM_PACKAGING_FILES ${VLM_PACKAGING_FILES} ${output} PARENT_SCOPE)
endfunction()
foreach(component programs tools)
  foreach(page IN LISTS VLM_MAN_${component})
    vlm_gzip(${PROJECT_SOURCE_DIR}/packaging/man/${page} ${VLM_PACKAGING_DIR}/man/${page}.gz)
    install(FILES ${VLM_PACKAGING_DIR}/man/${page}.gz DESTINATION ${VLM_INSTALL_MAN1DIR}
            COMPONENT ${component})
  endforeach()
endforeach()

# Every package carries the copyright file and the changelog in its document
# directory; the examples' has nothing else.
set(VLM_PACKAGE_MAINTAINER "Tarvelin developers <packages@tarvelin.invalid>"
    CACHE STRING "Maintainer of the Debian packages and author of their changelog entry, as \"Name <address>\"")
if(NOT VLM_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<> ]+@[^<> ]+\\.[^<> ]+>$")
  message(FATAL_ERROR "VLM_PACKAGE_MAINTAINER (${VLM_PACKAGE_MAINTAINER}) must read \"Name <user@host.domain>\"")
endif()
# The build's date (SOURCE_DATE_EPOCH when set, for reproducible packages).
string(TIMESTAMP VLM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${VLM_PACKAGING_DIR}/changelog @ONLY)
vlm_gzip(${VLM_PACKAGING_DIR}/changelog ${VLM_PACKAGING_DIR}/changelog.gz)
foreach(component IN LISTS VLM_COMPONENTS)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${VLM_PACKAGE_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${VLM_PACKAGING_DIR}/changelog.gz
          DESTINATION ${docdir} COMPONENT ${component})
endforeach()
# Lintian overrides, each with its reason, where the layout is required.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/tarvelin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT programs)
add_custom_target(vlm_packaging_files ALL DEPENDS ${VLM_PACKAGING_FILES})

# --- packages ----------------------------------------------------------------
# A .deb per component, and one .tar.xz of the whole tree.
set(CPACK_PACKAGE_NAME tarvelin)
set(CPACK_PACKAGE_VENDOR Tarvelin)
set(CPACK_PACKAGE_VERSION ${VLM_PRODUCT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VLM_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB TXZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${VLM_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# The install rules must see the final prefix (/usr) to write vlm.pc's
# system form: the .deb is staged through DESTDIR (cmake/cpack_project.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Shared-library dependencies come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
foreach(component IN LISTS VLM_COMPONENTS)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${VLM_PACKAGE_${component}})
endforeach()

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "start-up and update programs of the Tarvelin browser
The programs of a Tarvelin installation directory: tarvelin, which loads the
browser engine library and carries the runtime the engine links against
(memory allocator, crash reporting, locks, printf, stack walking, time
stamps, hashing, LZ4, decimals), and updater, which applies update archives
with backups and rollback. Also the allocator as a preload library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS programs)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "engine SDK for the Tarvelin browser
Headers, a CMake package and a pkg-config file to build an engine library
that tarvelin loads, a runtime stub to check the engine's runtime names at
link time, and the sources of an example engine.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# make-update is a Python script, which no library scan sees.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "tools to publish updates of the Tarvelin browser
upq writes, lists, extracts and verifies update archives; qbdiff makes and
applies binary patches; make-update writes a whole update archive, partial
or complete and optionally signed, from two installation trees.")

set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION web)
set(CPACK_COMPONENT_EXAMPLES_DEPENDS programs)
set(CPACK_DEBIAN_EXAMPLES_DESCRIPTION
    "example engine library for Tarvelin
An engine library, libqir.so, that reports how tarvelin started it and what
it received, and starts the updater for a pending update: enough to try an
installation directory and an update out.")
include(CPack)
