# The version check: the running version it compares against, and the API
# endpoint it asks (a placeholder under a reserved name until the real host
# is configured for a release build).
set(QUILLMAR_VERSION "1.5.0" CACHE STRING "Version of the running program, compared by the version check")
set(QUILLMAR_VERSION_CHECK_URL "https://api.example.net/version/latest" CACHE STRING
  "Endpoint of the version service")
