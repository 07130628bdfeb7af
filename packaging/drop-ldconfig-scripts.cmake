# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): the library's package is
# rebuilt without the postinst and postrm that CPack wrote for it, which only run ldconfig; its
# ldconfig trigger does that. Both scripts are checked to be CPack's before they go.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "/libvaskel-1-1_[^/]*\\.deb$")
        continue()
    endif()
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    foreach(script postinst postrm)
        if(EXISTS ${tree}/DEBIAN/${script})
            file(READ ${tree}/DEBIAN/${script} text)
            string(REGEX REPLACE "(#![^\n]*|set -e|if [[] \"[$]1\" = \"[a-z]+\" []]; then|[ \t]*ldconfig|fi)\n"
                   "" lines "${text}")
            string(STRIP "${lines}" lines)
            if(lines)
                message(FATAL_ERROR "${deb}: ${script} does more than run ldconfig: ${lines}")
            endif()
            file(REMOVE ${tree}/DEBIAN/${script})
        endif()
    endforeach()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb} OUTPUT_QUIET
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
