# The API requests: the maker's public API address, used when the settings
# name no other (a placeholder under a reserved name until the real host is
# configured for a release build).
set(QUILLMAR_DEFAULT_API_URL "https://api.rs.example.net" CACHE STRING
  "Default API address (an https URL without path or port)")
if(NOT QUILLMAR_DEFAULT_API_URL MATCHES "^https://[a-z0-9.-]+$")
  message(FATAL_ERROR "QUILLMAR_DEFAULT_API_URL must be an https URL without path or port")
endif()
