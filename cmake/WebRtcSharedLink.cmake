# Linking Debian's static WebRTC archive (libtg_owt.a) into a shared library.
#
# The archive was compiled as position-independent *executable* code, so a plain shared-library
# link fails with text relocations and TLS models a shared object cannot hold. The steps below
# make it work; drop this file (and webrtc_shared_link.cc) the day the dependency ships as
# shared-library code.
#   1. every symbol binds locally (-Bsymbolic + a version script exporting only the API);
#   2. libstdc++/libgcc linked statically, so their data symbols are local too;
#   3. the glibc data symbols the archive reads directly are redirected to local copies (--wrap);
#   4. the two archive members using initial-exec TLS are replaced by our own definitions
#      (webrtc_shared_link.cc), so the linker never pulls them;
#   5. -z notext for the archive's remaining text relocations.

set(KIV_WEBRTC_LINK_SOURCE ${CMAKE_CURRENT_LIST_DIR}/webrtc_shared_link.cc)

# kiv_link_webrtc_into_shared(<target> <version-script>)
function(kiv_link_webrtc_into_shared target version_script)
  target_sources(${target} PRIVATE ${KIV_WEBRTC_LINK_SOURCE})
  target_link_libraries(${target} PRIVATE tg_owt::tg_owt)
  target_link_options(${target} PRIVATE
    -Wl,-Bsymbolic
    -Wl,--version-script=${version_script}
    -static-libstdc++ -static-libgcc
    -Wl,--wrap=stdout -Wl,--wrap=stderr
    -Wl,--wrap=in6addr_any -Wl,--wrap=in6addr_loopback
    -Wl,-z,notext
    -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${version_script})
endfunction()
