# Puts the read-me and the licence beside the program and writes the change log "lastCommits.ini"
# (the newest commits, one a line) when the sources are a git checkout.
# Inputs: SOURCE_DIR, OUT_DIR, GIT (may be empty).
file(MAKE_DIRECTORY ${OUT_DIR})
foreach(f readme.txt eula.txt)
  file(COPY_FILE ${SOURCE_DIR}/help/${f} ${OUT_DIR}/${f} ONLY_IF_DIFFERENT)
endforeach()
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -n 40 --date=short "--format=%ad %h %s"
                  OUTPUT_VARIABLE log RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    file(WRITE ${OUT_DIR}/lastCommits.ini.new "${log}")
    file(COPY_FILE ${OUT_DIR}/lastCommits.ini.new ${OUT_DIR}/lastCommits.ini ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT_DIR}/lastCommits.ini.new)
  endif()
endif()
