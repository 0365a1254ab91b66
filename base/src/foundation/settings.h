// Process-wide settings handed in from Java before the engines are built, flags that describe the
// running engines, and the device information reported to the media service.
#ifndef KIV_FOUNDATION_SETTINGS_H_
#define KIV_FOUNDATION_SETTINGS_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Kiv {

class DevInfo {
 public:
  DevInfo(std::string key, std::string value) : key(std::move(key)), value(std::move(value)) {}
  virtual ~DevInfo() = default;
  std::string key;
  std::string value;
};
using DevInfoList = std::vector<DevInfo*>;

void setDeviceInfoContext(JNIEnv* env, jobject application);
bool loadDeviceInfo();
int collectDeviceInfo(JNIEnv* env, jobject application, DevInfoList* list);
std::string findDeviceInfoValue(const DevInfoList& list, const char* key);
void clearDeviceInfoList(DevInfoList* list);

std::string getDeviceManufacturer();
std::string getDeviceModel();
std::string getDevicePlatform();
std::string getDeviceVersion();
std::string getDeviceId();
std::string getDevicePackage();

void setDeviceSampleRate(int32_t rate);
int32_t getDeviceSampleRate();
void setInputBufferSize(int32_t size);
int32_t getInputBufferSize();
void setOutputBufferSize(int32_t size);
int32_t getOutputBufferSize();
void setLowLatencySupported(bool supported);
bool isLowLatencySupported();
void setEffectChecked(bool checked);
bool isEffectChecked();

void setChannelEngineMode(bool on);
bool isChannelEngineMode();
void setChannelJoined(bool joined);
bool isChannelJoined();
void setLastUserId(uint32_t uid);
uint32_t getLastUserId();
bool markJoinState(bool joined);

// Fixed in this system: no online device profile, OpenSL ES for capture and playback, no server
// overrides.
bool getOnlineProfileEnabled();
int getOnlineMicGain();
int getOnlinePlayGain();
bool getUseOpenSlesCapture();
bool getUseOpenSlesPlayback();
std::string getServerOverride1();
std::string getServerOverride2();
std::string getServerOverride3();

}  // namespace Kiv

#endif  // KIV_FOUNDATION_SETTINGS_H_
