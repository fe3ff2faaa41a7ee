# The maker's public server domain: rendezvous and API addresses on it (or on
# a sub-domain of it) count as the public service, whose defaults differ from
# those of a self-hosted server. A placeholder under a reserved name; the
# default rendezvous host (config.cmake) lies under it.
set(QUILLMAR_PUBLIC_SERVER_DOMAIN "example.net" CACHE STRING
    "Domain of the maker's public servers (lower case, no trailing dot)")

if(NOT QUILLMAR_PUBLIC_SERVER_DOMAIN MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "QUILLMAR_PUBLIC_SERVER_DOMAIN must be a lower-case domain name without a trailing dot")
endif()
