# The libprotobuf classes of the rendezvous schema, for the tests, the
# benchmark and the fuzz target only (the service has its own codec): adds
# the generated sources to `target`, whose code includes "rendezvous_check.pb.h".
set(QUILLMAR_RENDEZVOUS_CHECK_PROTO ${CMAKE_CURRENT_LIST_DIR}/rendezvous_check.proto)
function(quillmar_rendezvous_check_classes target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_proto)
  file(MAKE_DIRECTORY ${out})
  protobuf_generate(TARGET ${target} LANGUAGE cpp PROTOS ${QUILLMAR_RENDEZVOUS_CHECK_PROTO}
    PROTOC_OUT_DIR ${out} APPEND_PATH)
  target_include_directories(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE protobuf::libprotobuf)
endfunction()
