# Linking the static WebRTC archive (libtg_owt.a, position-independent release build) into
# libKivAudio.so without leaking its symbols into the application:
#   1. every symbol binds locally (-Bsymbolic + a version script exporting only the API), so the
#      WebRTC, abseil and libyuv copies inside never clash with another copy in the process;
#   2. libstdc++/libgcc linked statically, so the library carries the runtime it was built with.

# kiv_link_webrtc_into_shared(<target> <version-script>)
function(kiv_link_webrtc_into_shared target version_script)
  target_link_libraries(${target} PRIVATE tg_owt::tg_owt)
  target_link_options(${target} PRIVATE
    -Wl,-Bsymbolic
    -Wl,--version-script=${version_script}
    -static-libstdc++ -static-libgcc
    ${KIV_SHARED_NO_UNDEFINED})
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${version_script})
endfunction()
