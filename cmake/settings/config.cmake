# Built-in values of the configuration store: the default rendezvous server
# and its Ed25519 public key (44 characters of standard base64). The key pair
# was generated for this project; its secret half is not kept in the
# repository.
set(QUILLMAR_RENDEZVOUS_SERVER "rs.example.net" CACHE STRING
    "Host name of the default rendezvous server")
set(QUILLMAR_RENDEZVOUS_PUBLIC_KEY "glQg3OpB8Hpf8Rd9e73EJaLw91JJ+NMtE46pqEmVN4o=" CACHE STRING
    "Public key of the default rendezvous server (base64 of 32 bytes)")

string(LENGTH "${QUILLMAR_RENDEZVOUS_PUBLIC_KEY}" _quillmar_key_length)
if(NOT _quillmar_key_length EQUAL 44 OR NOT QUILLMAR_RENDEZVOUS_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "QUILLMAR_RENDEZVOUS_PUBLIC_KEY must be 44 characters of standard base64 (32 bytes)")
endif()
if(QUILLMAR_RENDEZVOUS_SERVER STREQUAL "" OR QUILLMAR_RENDEZVOUS_SERVER MATCHES "[\" \\\\]")
  message(FATAL_ERROR "QUILLMAR_RENDEZVOUS_SERVER must be a plain host name")
endif()
