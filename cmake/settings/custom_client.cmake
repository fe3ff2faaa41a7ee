# Ed25519 public key (32 bytes, standard base64) that a bundle's custom.txt
# must be signed with. The project's own key pair; the secret half is kept
# outside the repository.
set(QUILLMAR_CUSTOM_CLIENT_PUBLIC_KEY "6mkpxuHLr0SXTX3v/2UM22Ew3v6qRUZ6rrBDN3L7p70="
  CACHE STRING "Verification key of the signed custom-client file (standard base64)")
