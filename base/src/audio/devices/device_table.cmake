# The table of known phone models and the echo-delay calibrator.
target_sources(kiv_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/echo_calibrator.cc)
