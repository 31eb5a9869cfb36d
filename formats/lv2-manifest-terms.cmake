# Run after DPF's generator has written MANIFEST: points the plug-in it names
# at terms.ttl, so that a host or checker reading the bundle learns the terms
# from outside LV2 that DPF's Turtle uses.
file(READ ${MANIFEST} manifest)
if(NOT manifest MATCHES "<terms.ttl>")
  if(NOT manifest MATCHES "<([^>]+)>[ \t\r\n]+a lv2:Plugin")
    message(FATAL_ERROR "${MANIFEST} names no plug-in")
  endif()
  file(APPEND ${MANIFEST} "\n<${CMAKE_MATCH_1}>\n    rdfs:seeAlso <terms.ttl> .\n")
endif()
