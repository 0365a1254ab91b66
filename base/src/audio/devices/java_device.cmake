# The Java sound device: capture through android.media.AudioRecord, playback through
# android.media.AudioTrack, over JNI from threads of its own.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/java_sound_device.cc)
