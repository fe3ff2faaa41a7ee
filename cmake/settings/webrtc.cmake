# Built-in STUN servers of the WebRTC transport, used when the option
# "ice-servers" names none: four host names, on ports 3478, 19302, 3478 and
# 443 in this order. Placeholders under a reserved name; a release build
# sets the public servers it relies on.
set(QUILLMAR_STUN_HOST_1 "stun1.example.net" CACHE STRING "First built-in STUN server (port 3478)")
set(QUILLMAR_STUN_HOST_2 "stun2.example.net" CACHE STRING "Second built-in STUN server (port 19302)")
set(QUILLMAR_STUN_HOST_3 "stun3.example.net" CACHE STRING "Third built-in STUN server (port 3478)")
set(QUILLMAR_STUN_HOST_4 "stun4.example.net" CACHE STRING "Fourth built-in STUN server (port 443)")

foreach(_quillmar_stun IN ITEMS QUILLMAR_STUN_HOST_1 QUILLMAR_STUN_HOST_2 QUILLMAR_STUN_HOST_3 QUILLMAR_STUN_HOST_4)
  if(NOT ${_quillmar_stun} MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "${_quillmar_stun} must be a plain host name")
  endif()
endforeach()
