// libKivAudio.so is assembled whole from the subsystem archives (kiv_link_whole_system); a shared
// library target still needs one source of its own, and this is it.
