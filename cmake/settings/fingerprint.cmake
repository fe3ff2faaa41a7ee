# The 16-byte AES-128 key (32 hexadecimal digits) under which the device
# fingerprint encrypts its last two blocks. The same for every installation;
# generated at random for the project.
set(QUILLMAR_FINGERPRINT_KEY "df05964accb79414dec23dfcd374291f"
  CACHE STRING "AES-128 key of the device fingerprint (32 hexadecimal digits)")
