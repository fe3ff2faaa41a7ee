# The code-hosting host the updater downloads release images from; the image
# URL must start with "https://" + this host + "/". A placeholder under a
# reserved name until the real host is configured for a release build.
set(QUILLMAR_UPDATE_CODE_HOST "downloads.example.net" CACHE STRING
  "Host that serves the release disk images of the auto-update")
