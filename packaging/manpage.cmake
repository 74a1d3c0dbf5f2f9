# A man page from a program's --help, by help2man: cmake -DPROGRAM=path
# -DNAME=name -DVERSION=v -DHELP2MAN=path -DOUTDIR=dir -P manpage.cmake
# -> OUTDIR/NAME.1.gz. The help is taken once, whatever the program's exit
# status (tsmerger's usage goes to standard error with status 1), and
# help2man reads it back through a small script named as the program. The
# one-line description is the text after "NAME - " where the help has a NAME
# section. The program runs with no node around it: --help touches nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=VXDAQ_SHM_DIR ${PROGRAM} --help
                OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
set(help "${out}${err}")
if(help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help printed nothing")
endif()
set(description "part of the vxdaq data-acquisition front end")
if(help MATCHES "\n *${NAME} +- +([^\n]+)")
  set(description "${CMAKE_MATCH_1}")
endif()
file(MAKE_DIRECTORY ${OUTDIR}/help)
file(WRITE ${OUTDIR}/help/${NAME}.txt "${help}")
file(WRITE ${OUTDIR}/help/${NAME} "#!/bin/sh\ncat '${OUTDIR}/help/${NAME}.txt'\n")
file(CHMOD ${OUTDIR}/help/${NAME} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --version-string=${VERSION}
                        --name=${description} --output=${OUTDIR}/${NAME}.1 ${OUTDIR}/help/${NAME}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man for ${NAME} failed")
endif()
execute_process(COMMAND gzip -9nf ${OUTDIR}/${NAME}.1 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of ${NAME}.1 failed")
endif()
