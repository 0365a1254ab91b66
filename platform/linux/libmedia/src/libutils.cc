// The stand-in libutils.so: String8 and the strong half of RefBase.
#include <cstdlib>
#include <cstring>

#include "android_media.h"

namespace android {

namespace {
std::atomic<bool> g_string8_ready{false};
}

void initialize_string8() { g_string8_ready = true; }

String8::String8(const char* text) {
  const char* from = text ? text : "";
  const size_t n = std::strlen(from);
  text_ = static_cast<char*>(std::malloc(n + 1));
  std::memcpy(text_, from, n + 1);
}

String8::~String8() { std::free(text_); }

RefBase::RefBase() : strong_(kInitialStrong) {}

RefBase::~RefBase() = default;

void RefBase::onFirstRef() {}

void RefBase::incStrong(const void*) const {
  int32_t expected = kInitialStrong;
  // The first reference turns the initial mark into a count of one.
  if (strong_.compare_exchange_strong(expected, 1)) {
    const_cast<RefBase*>(this)->onFirstRef();
    return;
  }
  strong_.fetch_add(1);
}

void RefBase::decStrong(const void*) const {
  // As on the platform, the last strong reference deletes the object.
  if (strong_.fetch_sub(1) == 1) delete this;
}

int32_t RefBase::getStrongCount() const { return strong_.load(); }

}  // namespace android
