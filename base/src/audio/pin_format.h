// The argument of the format methods (get the format of an output pin, set the format of an input
// pin): a pin number and one of the factory's shared format records.
#ifndef KIV_AUDIO_PIN_FORMAT_H_
#define KIV_AUDIO_PIN_FORMAT_H_

#include "audio/filter_factory.h"

struct PinFormat {
  int pin;
  const FormatDescriptor* format;
};

#endif  // KIV_AUDIO_PIN_FORMAT_H_
