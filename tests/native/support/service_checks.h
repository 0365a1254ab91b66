// End-of-test checks on the loopback media service: whatever a case did, the client must never
// have sent the service anything malformed.
#ifndef KIV_TESTS_NATIVE_SUPPORT_SERVICE_CHECKS_H_
#define KIV_TESTS_NATIVE_SUPPORT_SERVICE_CHECKS_H_

#include <gtest/gtest.h>

#include "media_service/media_service.h"

namespace kiv_test {

inline void expectNoMalformedInput(const kivpeer::MediaService& service) {
  for (const auto& s : service.Sessions()) {
    for (const auto& e : s.errors) ADD_FAILURE() << "malformed input from uid " << s.uid << " (room " << s.room << "): " << e;
  }
  for (const auto& e : service.Stats().errors) ADD_FAILURE() << "malformed input: " << e;
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_SUPPORT_SERVICE_CHECKS_H_
