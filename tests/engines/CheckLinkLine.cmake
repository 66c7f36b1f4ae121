# Fails when the link line of the given target names Qt Widgets (directly or as a library path).
file(READ "${LINK_FILE}" _link)
if(_link MATCHES "Widgets")
  message(FATAL_ERROR "${LINK_FILE} links Qt Widgets")
endif()
message(STATUS "no Qt Widgets in ${LINK_FILE}")
