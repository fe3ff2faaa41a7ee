# The folder of PEM root certificates (one per file, "*.crt") compiled into
# the built-in TLS back-end as its public trust anchors: Debian's copy of the
# Mozilla CA list from the ca-certificates package.
set(QUILLMAR_TLS_ANCHOR_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
  "Folder of the PEM root certificates built into the built-in TLS back-end")
