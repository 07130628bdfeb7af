# Debian packages (make deb), split as Debian splits a library from its users:
#   libvaskel-1-1    the repository's libvaskel-1.so.1, named after its soname
#   libvaskel-1-dev  its header and the libvaskel-1.so link
#   wardfs           wardfs and wardfs-record-names, which need fuse
#   vaskel-boot      the generator and vaskel-remount, which need systemd
# The programs depend on the library by its package name alone (the shlibs file), so a
# system's own libvaskel-1-1 satisfies them and ours is never needed there. wardfs and the
# boot programs are apart so that a build host or a container gets wardfs without systemd
# and without a generator that runs at every boot.
set(VASKEL_PACKAGING ${CMAKE_CURRENT_LIST_DIR})
set(VASKEL_REPLACED "vaskel-tools (<< 1.1.0)") # the one package of 1.0.0

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev wardfs boot)
set(CPACK_PACKAGE_CONTACT "vaskel developers <dev@vaskel.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvaskel-1-1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "stand-in vaskel library for wardfs and the vaskel boot programs
libvaskel-1.so.1 with the C interface that wardfs and vaskel-system-generator
call: vaskel_break_hardlink, which gives a hard-linked name a private copy of
its file (used by wardfs --copyup), and the private command table, whose
generator operation checks its arguments and writes nothing.
.
A system that has its own libvaskel-1-1 keeps it; this package is for systems
without one.")
# The dependency the programs get, and ldconfig by trigger rather than by script.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${VASKEL_PACKAGING}/libvaskel-1-1/shlibs
                                           ${VASKEL_PACKAGING}/libvaskel-1-1/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_BREAKS ${VASKEL_REPLACED})
set(CPACK_DEBIAN_LIB_PACKAGE_REPLACES ${VASKEL_REPLACED})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvaskel-1-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvaskel-1-1 (= ${PROJECT_VERSION}), libglib2.0-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "stand-in vaskel library for wardfs - development files
The header vaskel-1/vaskel.h and the link libvaskel-1.so, to build programs
against the C interface of libvaskel-1.so.1: vaskel_break_hardlink and the
private command table.")
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS ${VASKEL_REPLACED})
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES ${VASKEL_REPLACED})

set(CPACK_DEBIAN_WARDFS_PACKAGE_NAME wardfs)
set(CPACK_DEBIAN_WARDFS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_WARDFS_PACKAGE_DEPENDS fuse)
set(CPACK_DEBIAN_WARDFS_DESCRIPTION "FUSE file system that guards hard-linked files
wardfs shows a base directory at a mount point. A regular file or symbolic link
with more than one hard link is shared: changing it through the mount fails
with EROFS, or with --copyup the name first gets a private copy, so the other
names of the file are never changed. Everything else passes through.
.
wardfs-record-names reads the record a mount keeps with --record and prints the
names it created, changed or removed.")
set(CPACK_DEBIAN_WARDFS_PACKAGE_BREAKS ${VASKEL_REPLACED})
set(CPACK_DEBIAN_WARDFS_PACKAGE_REPLACES ${VASKEL_REPLACED})

set(CPACK_DEBIAN_BOOT_PACKAGE_NAME vaskel-boot)
set(CPACK_DEBIAN_BOOT_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_BOOT_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_BOOT_DESCRIPTION "boot helpers for systems booted with vaskel=
vaskel-system-generator is a systemd generator: when the kernel command line
carries vaskel=, it creates the boot marker /run/vaskel-booted and hands the
value to libvaskel's generator. vaskel-remount runs once during boot, makes
/sysroot private and remounts /sysroot and /var writable.")
set(CPACK_DEBIAN_BOOT_PACKAGE_BREAKS ${VASKEL_REPLACED})
set(CPACK_DEBIAN_BOOT_PACKAGE_REPLACES ${VASKEL_REPLACED})

# Every package carries the copyright file and the changelog in its documentation
# directory; they are installed only into the packages (EXCLUDE_FROM_ALL).
set(VASKEL_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${VASKEL_CHANGELOG} DEPENDS ${VASKEL_PACKAGING}/changelog
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                   COMMAND sh -c "gzip -9n < '${VASKEL_PACKAGING}/changelog' > '${VASKEL_CHANGELOG}'"
                   VERBATIM)
add_custom_target(changelog ALL DEPENDS ${VASKEL_CHANGELOG})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${VASKEL_PACKAGING}/copyright ${VASKEL_CHANGELOG} DESTINATION ${doc}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# dpkg-shlibdeps learns which package holds libvaskel-1.so.1 from a package root of its own:
# a copy of the library beside the shlibs file, the way a package's build directory holds
# them.
set(VASKEL_SHLIBS_ROOT ${CMAKE_BINARY_DIR}/packaging/shlibs-root)
configure_file(${VASKEL_PACKAGING}/libvaskel-1-1/shlibs ${VASKEL_SHLIBS_ROOT}/DEBIAN/shlibs COPYONLY)
add_custom_command(TARGET vaskel POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${VASKEL_SHLIBS_ROOT}/lib
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vaskel>
                           ${VASKEL_SHLIBS_ROOT}/lib/$<TARGET_SONAME_FILE_NAME:vaskel>)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${VASKEL_SHLIBS_ROOT}/lib)

# Cross-built: the packages are for the target's architecture, and dpkg-shlibdeps finds the
# libraries, with their shlibs and symbols files, in the target tree.
if(CMAKE_CROSSCOMPILING AND VASKEL_TARGET_TREE)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
         ${VASKEL_TARGET_TREE}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
         ${VASKEL_TARGET_TREE}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# CPack gives a package that ships a library below /usr/lib maintainer scripts that only run
# ldconfig, and offers no switch against it; the trigger above does that work, so the
# library's package is rebuilt without them.
set(CPACK_POST_BUILD_SCRIPTS ${VASKEL_PACKAGING}/drop-ldconfig-scripts.cmake)
include(CPack)
