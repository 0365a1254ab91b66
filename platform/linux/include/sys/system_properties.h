// Linux stand-in for Android's system-property getter: values come from the "key=value" file named
// by the environment variable KIV_SYSTEM_PROPERTIES (read on every call, so tests may rewrite it).
#ifndef KIV_PLATFORM_SYSTEM_PROPERTIES_H_
#define KIV_PLATFORM_SYSTEM_PROPERTIES_H_

#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value (at most PROP_VALUE_MAX - 1 characters) and returns its length; 0 and an empty
// text when the property is not set.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif

#endif  // KIV_PLATFORM_SYSTEM_PROPERTIES_H_
