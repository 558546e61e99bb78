# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, in two components:
#   router  keeperd, nvram, their man pages, the start script and the
#           settings example, for the router's root file system;
#   host    the image tools and their man pages, for the build host.
# `cmake --install BUILD --component host` installs the image tools alone.
# Nothing installed holds a path of the build machine or a time stamp.

if(TARGET keeperd)
    install(TARGETS keeperd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT router)
endif()
if(TARGET nvram)
    install(TARGETS nvram RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT router)
endif()
foreach(tool fwstamp fwinfo)
    if(TARGET ${tool})
        install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
    endif()
endforeach()

# Man pages: section 8 (the daemon and the store tool) go with the router,
# section 1 (the image tools) with the host; a page comes with its program.
# The version in their title lines comes from project(). They are generated
# under generated/, never next to their sources: an in-source build must not
# write over the tracked pages.
file(GLOB man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[18])
foreach(page IN LISTS man_pages)
    get_filename_component(name ${page} NAME)
    get_filename_component(program ${page} NAME_WE)
    string(REGEX REPLACE ".*\\.([18])$" "\\1" section ${name})
    if(NOT TARGET ${program})
        continue()
    endif()
    if(section STREQUAL "8")
        set(component router)
    else()
        set(component host)
    endif()
    configure_file(${page} ${PROJECT_BINARY_DIR}/generated/man/${name} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/generated/man/${name}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# The start script and the settings it reads. Under the prefix /usr they go
# to /etc (GNUInstallDirs' rule for the full path); they are absolute paths,
# so `cmake --install --prefix` doesn't move them, while DESTDIR does.
if(BUILD_KEEPERD)
    set(defaults ${PROJECT_SOURCE_DIR}/packaging/keeperd.default)
    set(sysv_script ${PROJECT_SOURCE_DIR}/packaging/buildroot/S95keeperd)
    if(EXISTS ${defaults} AND NOT KEEPERD_INIT_SYSTEM STREQUAL "none")
        install(FILES ${defaults} RENAME keeperd
                DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default COMPONENT router)
    endif()
    if(KEEPERD_INIT_SYSTEM STREQUAL "sysv")
        if(EXISTS ${sysv_script})
            install(PROGRAMS ${sysv_script}
                    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d COMPONENT router)
        endif()
    elseif(KEEPERD_INIT_SYSTEM STREQUAL "systemd")
        set(KEEPERD_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
            "Where the systemd unit goes when KEEPERD_INIT_SYSTEM is systemd")
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/keeperd.service
                DESTINATION ${KEEPERD_SYSTEMD_UNIT_DIR} COMPONENT router)
    elseif(NOT KEEPERD_INIT_SYSTEM STREQUAL "none")
        message(FATAL_ERROR "KEEPERD_INIT_SYSTEM is sysv, systemd or none, not '${KEEPERD_INIT_SYSTEM}'")
    endif()
endif()
