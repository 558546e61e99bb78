# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, in three components:
#   router  keeperd and keeperd-check (which keeperd --check runs), nvram,
#           their man pages, the start script and the settings example,
#           for the router's root file system;
#   host    the image tools and their man pages, for the build host;
#   sim     keeperd-sim and its man page, for an integrator's workstation.
# `cmake --install BUILD --component host` installs the image tools alone.
# Nothing installed holds a path of the build machine or a time stamp.

if(TARGET keeperd)
    install(TARGETS keeperd keeperd-check RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
            COMPONENT router)
endif()
if(TARGET nvram)
    install(TARGETS nvram RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT router)
endif()
foreach(tool fwstamp fwinfo)
    if(TARGET ${tool})
        install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
    endif()
endforeach()
if(TARGET keeperd-sim)
    install(TARGETS keeperd-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
endif()

# Man pages: section 8 (the daemon and the store tool) go with the router,
# keeperd-sim's with it, the rest of section 1 (the image tools) with the
# host; a page comes with its program.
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
    elseif(program STREQUAL "keeperd-sim")
        set(component sim)
    else()
        set(component host)
    endif()
    configure_file(${page} ${PROJECT_BINARY_DIR}/generated/man/${name} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/generated/man/${name}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# Gives, in the variable named `out`, the path of a copy of the packaging
# file `source` whose program and settings paths follow the install dirs,
# and whose store follows the build's.
# The files in packaging/ name /usr/sbin, /usr/bin and /etc as each
# system's linter and recipe expect; under another prefix the copy names
# where this install puts the daemon and its settings. Places the system
# owns whatever the prefix (/var/run, /sys, /dev) stay as they are. Only
# the path's start is matched, so that any content of the file gets the
# same treatment.
# The files name the store's default committed copy, /var/lib/nvram/nvram;
# the copy names KEEPERD_DEFAULT_NVRAM_COMMIT_FILE. In the systemd unit,
# systemd makes a folder under /var/lib itself (StateDirectory=, relative
# to /var/lib); any other folder it only leaves writable (ReadWritePaths=),
# and refuses to start the unit while the folder is missing.
function(routerfw_install_copy source out)
    file(READ ${source} content)
    foreach(rule "/usr/sbin/=${CMAKE_INSTALL_FULL_SBINDIR}/" "/usr/bin/=${CMAKE_INSTALL_FULL_BINDIR}/"
                 "/etc/=${CMAKE_INSTALL_FULL_SYSCONFDIR}/")
        string(REGEX MATCH "^([^=]*)=(.*)$" _ "${rule}")
        string(REGEX REPLACE "(^|[^A-Za-z0-9_.])${CMAKE_MATCH_1}" "\\1${CMAKE_MATCH_2}" content
               "${content}")
    endforeach()
    get_filename_component(store_folder ${KEEPERD_DEFAULT_NVRAM_COMMIT_FILE} DIRECTORY)
    string(REPLACE "/var/lib/nvram/nvram" "${KEEPERD_DEFAULT_NVRAM_COMMIT_FILE}" content
           "${content}")
    string(REPLACE "RequiresMountsFor=/var/lib/nvram\n" "RequiresMountsFor=${store_folder}\n"
           content "${content}")
    if(store_folder MATCHES "^/var/lib/(.+)$")
        set(writable "StateDirectory=${CMAKE_MATCH_1}\nStateDirectoryMode=0700\n")
    else()
        set(writable "ReadWritePaths=${store_folder}\n")
    endif()
    string(REPLACE "StateDirectory=nvram\nStateDirectoryMode=0700\n" "${writable}" content
           "${content}")
    get_filename_component(name ${source} NAME)
    set(copy ${PROJECT_BINARY_DIR}/generated/packaging/${name})
    # Written only when it changes, so that a new configure run doesn't make
    # the install look newer.
    set(old "")
    if(EXISTS ${copy})
        file(READ ${copy} old)
    endif()
    if(NOT old STREQUAL content)
        file(WRITE ${copy} "${content}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    set(${out} ${copy} PARENT_SCOPE)
endfunction()

# The start script and the settings it reads. Under the prefix /usr they go
# to /etc (GNUInstallDirs' rule for the full path); they are absolute paths,
# so `cmake --install --prefix` doesn't move them, while DESTDIR does.
# The copies are made whatever KEEPERD_INIT_SYSTEM is: Buildroot's
# keeperd.mk, whose own init hooks install the start script or the unit,
# takes the settings file and the unit from generated/packaging/.
if(BUILD_KEEPERD)
    # The copies name the store as a plain word: the settings file would
    # need quotes around anything else, and systemd splits its lists at
    # blanks and reads % as a specifier.
    if(NOT KEEPERD_DEFAULT_NVRAM_COMMIT_FILE MATCHES "^[A-Za-z0-9_./:=,+@-]+$")
        message(FATAL_ERROR "KEEPERD_DEFAULT_NVRAM_COMMIT_FILE is named in the settings file and "
                            "the systemd unit, which take letters, digits and _ . / : = , + @ - "
                            "only: ${KEEPERD_DEFAULT_NVRAM_COMMIT_FILE}")
    endif()
    set(defaults ${PROJECT_SOURCE_DIR}/packaging/keeperd.default)
    set(sysv_script ${PROJECT_SOURCE_DIR}/packaging/buildroot/S95keeperd)
    set(unit ${PROJECT_SOURCE_DIR}/packaging/systemd/keeperd.service)
    foreach(file defaults sysv_script unit)
        if(EXISTS ${${file}})
            routerfw_install_copy(${${file}} ${file}_copy)
        endif()
    endforeach()
    if(defaults_copy AND NOT KEEPERD_INIT_SYSTEM STREQUAL "none")
        install(FILES ${defaults_copy} RENAME keeperd
                DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default COMPONENT router)
    endif()
    if(KEEPERD_INIT_SYSTEM STREQUAL "sysv")
        if(sysv_script_copy)
            install(PROGRAMS ${sysv_script_copy}
                    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d COMPONENT router)
        endif()
    elseif(KEEPERD_INIT_SYSTEM STREQUAL "systemd")
        # Relative to the prefix unless absolute, so that another prefix
        # moves it too.
        set(KEEPERD_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH
            "Where the systemd unit goes when KEEPERD_INIT_SYSTEM is systemd (under the prefix unless absolute)")
        install(FILES ${unit_copy} DESTINATION ${KEEPERD_SYSTEMD_UNIT_DIR} COMPONENT router)
    elseif(NOT KEEPERD_INIT_SYSTEM STREQUAL "none")
        message(FATAL_ERROR "KEEPERD_INIT_SYSTEM is sysv, systemd or none, not '${KEEPERD_INIT_SYSTEM}'")
    endif()
endif()
