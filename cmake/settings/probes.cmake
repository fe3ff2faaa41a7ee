# The network probes' built-in peers: four STUN servers reachable over IPv6
# ("stun:host:port", ports 3478, 19302, 3478 and 443 in that order) and the
# public resolver's IPv6 address whose route the local probe asks for
# (nothing is sent to it). Placeholders under reserved names and the
# documentation range; a release build sets real ones.
set(QUILLMAR_STUN_SERVERS
    "stun:stun1.example.net:3478;stun:stun2.example.net:19302;stun:stun3.example.org:3478;stun:stun4.example.com:443"
    CACHE STRING "The STUN servers of the public IPv6 discovery (;-separated \"stun:host:port\")")
set(QUILLMAR_IPV6_RESOLVER_PROBE "2001:db8::53" CACHE STRING
    "IPv6 address of the public resolver the local IPv6 probe routes towards")

list(LENGTH QUILLMAR_STUN_SERVERS quillmar_stun_count)
if(NOT quillmar_stun_count EQUAL 4)
  message(FATAL_ERROR "QUILLMAR_STUN_SERVERS must name four servers")
endif()
set(QUILLMAR_STUN_SERVERS_CXX "")
foreach(s IN LISTS QUILLMAR_STUN_SERVERS)
  if(NOT s MATCHES "^stun:[A-Za-z0-9.-]+:[0-9]+$")
    message(FATAL_ERROR "QUILLMAR_STUN_SERVERS: \"${s}\" is not stun:host:port")
  endif()
  string(APPEND QUILLMAR_STUN_SERVERS_CXX "\"${s}\", ")
endforeach()
if(NOT QUILLMAR_IPV6_RESOLVER_PROBE MATCHES "^[0-9A-Fa-f:]+$")
  message(FATAL_ERROR "QUILLMAR_IPV6_RESOLVER_PROBE must be an IPv6 address")
endif()
