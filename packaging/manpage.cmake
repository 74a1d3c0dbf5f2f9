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
# Descriptions of the programs whose help has no NAME line.
set(described_vxreadout "the VXI readout exec through an X2VB bridge")
set(described_tsmerger "the time-stamp merger of up to six ASP front ends")
set(described_nvctl "read or write one integer element of a NetVar")
set(described_ganil-peer "play the GANIL acquisition server against a readout")
set(described_ganil-feed "play a readout's GANIL link without hardware")
set(description "part of the vxdaq data-acquisition front end")
if(DEFINED described_${NAME})
  set(description "${described_${NAME}}")
endif()
if(help MATCHES "\n *${NAME} +- +([^\n]+)")
  set(description "${CMAKE_MATCH_1}")
endif()
# The program's own path (a usage line that prints argv[0]) becomes its name.
string(REPLACE "${PROGRAM}" "${NAME}" help "${help}")
# Headings in capitals at the start of a line ("SYNOPSIS") become sections,
# which help2man takes from a line that ends with ':'; the NAME section is
# help2man's own.
string(REGEX REPLACE "(^|\n)NAME\n( [^\n]*\n|\n)*" "\\1" help "${help}")
string(REGEX REPLACE "(^|\n)([A-Z][A-Z0-9 ,()/-]+)\n" "\\1\\2:\n" help "${help}")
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
