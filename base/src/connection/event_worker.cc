// The event worker: the one thread on which the connection handler executes queued commands and
// network events, with the periodic session check between them.
#include <cstring>

#include "connection/conn_handler.h"
#include "connection/protocol_header.h"
#include "foundation/clock.h"
#include "foundation/jni_env.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// Uses the monotonic clock, so a change of the wall clock neither releases a timed event early nor
// holds it back.
int64_t nowMs() { return static_cast<int64_t>(monotonicTimeMs()); }

// Guards the raw reads below, which check no bounds themselves. Both the buffer and the declared
// length must cover `size`; a zero or negative payloadLength therefore fails even when the buffer
// is large enough.
bool hasPayload(const EventObject& event, size_t size) {
  if (event.payload.size() >= size && event.payloadLength >= static_cast<int32_t>(size)) return true;
  kiv_error_ext("event %d payload too short: %d", event.id, event.payloadLength);
  return false;
}

// The caller must have checked offset + 4 bytes with hasPayload. The word is reinterpreted as
// signed, so 0xFFFFFFFF comes back as -1.
int32_t payloadInt(const EventObject& event, size_t offset) {
  return static_cast<int32_t>(readLe32(event.payload.data() + offset));
}

// memcpy is used because the offset need not be aligned for a float. The four bytes are taken in
// host order, and the caller must have checked their presence first.
float payloadFloat(const EventObject& event, size_t offset) {
  float value = 0;
  memcpy(&value, event.payload.data() + offset, sizeof(value));
  return value;
}

}  // namespace

// Body of the worker thread. Each pass takes at most one event from mEventQueue, then drops it,
// parks it in mPendingEvents or dispatches it. The loop ends only when mRunning is false; an event
// being dispatched at that moment is finished first.
void ConnHandler::eventRun() {
  kiv_info_ext("event worker start");
  mWorkerEnded = false;
  while (mRunning.load()) {
    EventPtr event;
    // No due event, or an empty pointer, still gives the session its check, so supervision goes on
    // while the queue is quiet.
    if (!mEventQueue.popDue(event) || !event) {
      checkSession();
      continue;
    }
    // Before a join only events whose id carries kApiEventBit get through. Others are dropped for
    // good, not kept for a later join.
    if (!mIsStarted.load() && (event->id & kApiEventBit) == 0) {
      kiv_log_ext("ignore event %d id %d while not join", event->id, static_cast<int>(event->sequence));
      continue;
    }
    // An event popped ahead of its time is parked, not waited for, so it cannot block those behind
    // it. With time 5000 and a clock of 4990 it goes to mPendingEvents, and checkSession queues it
    // again once the clock reads 5001 or more.
    if (nowMs() < event->time) {
      mPendingEvents.push_back(std::move(event));
      continue;
    }
    // The check follows each dispatched event as well, otherwise a steady flow of events would
    // keep the channels from being supervised.
    dispatch(event);
    checkSession();
  }
  // Channels are closed on this thread, and before mWorkerEnded is set, so whoever sees the flag
  // set by this exit knows that closeAllChannels has returned.
  closeAllChannels();
  kiv_info_ext("event worker end");
  mWorkerEnded = true;
  // Detaching comes last because the env must not be used on this thread afterwards. A native
  // thread attached to the Java VM has to detach before it exits.
  if (JNIEnv* env = getJniEnv()) detachJniEnv(env);
}

// Runs between events on the worker thread. Without a started join it discards the parked events,
// so none of them leaks into the next join, and skips supervision. Otherwise it first requeues
// what has become due and then supervises the channels.
void ConnHandler::checkSession() {
  if (!mIsStarted.load()) {
    mPendingEvents.clear();
    return;
  }
  const int64_t now = nowMs();
  for (auto it = mPendingEvents.begin(); it != mPendingEvents.end();) {
    // The comparison is strict: an event due exactly now waits for a later pass. By the time a
    // requeued event is popped its time has passed, so eventRun does not park it again.
    if ((*it)->time < now) {
      mEventQueue.push(*it, kEventKindNormal);
      // The event is pushed before erase drops the list's own reference. erase returns the next
      // element, which is why only the other branch advances the iterator.
      it = mPendingEvents.erase(it);
    } else {
      ++it;
    }
  }
  if (ChannelEventHandler* handler = channelEvents()) handler->superviseChannels(*this);
}

// The payload is an 8-byte user id followed by one mute byte, 9 in all. Id 0 and the own uid both
// mean the local user and only set mLocalAudioMute; another id is reported to the observer. Either
// way the value ends up in mAudioMuteMap.
void ConnHandler::dispatchAudioMute(const EventObject& event) {
  if (!hasPayload(event, 9)) return;
  const int64_t userId = static_cast<int64_t>(readLe64(event.payload.data()));
  const uint8_t mute = event.payload[8];
  const int32_t status = getMasterStatus();
  kiv_info_ext("event ui_mute,uid=%d,mute_uid=%d,mute=%d,connStatus=%d", static_cast<int>(mUid.load()),
               static_cast<int>(userId), mute, status);
  if (userId != 0 && userId != static_cast<int64_t>(mUid.load())) {
    if (ConnObserver* o = observer()) o->onMuteResult("", userId, mute != 0);
    // While the master status is not beyond kStatusQuerying, a remote mute is also noted in
    // mPendingMutes, unless a mute-all type is set. Entries are appended, so repeated mutes of one
    // user stay in the order they came.
    if (status <= kStatusQuerying && mMuteAllType.load() == 0) mPendingMutes.push_back(PendingMute{userId, mute});
  } else {
    mLocalAudioMute = mute;
  }
  // The key is the low 32 bits of the id as it was sent: a local mute sent with id 0 is stored
  // under 0, not under the own uid.
  mAudioMuteMap[static_cast<uint32_t>(userId)] = mute;
}

// Same 9-byte layout as the audio mute, but the observer is told for the local user too, and
// whatever the connection status. Flag and map are updated first, so they already hold the new
// value during the callback.
void ConnHandler::dispatchVideoMute(const EventObject& event) {
  if (!hasPayload(event, 9)) return;
  const int64_t userId = static_cast<int64_t>(readLe64(event.payload.data()));
  const uint8_t mute = event.payload[8];
  kiv_info_ext("event mute video status is=%d, isStarted=%d", getMasterStatus(), mIsStarted.load() ? 1 : 0);
  if (userId == 0 || userId == static_cast<int64_t>(mUid.load())) mLocalVideoMute = mute;
  mVideoMuteMap[static_cast<uint32_t>(userId)] = mute;
  if (ConnObserver* o = observer()) o->doMuteVideo("", userId, mute != 0, true);
}

// Levels are passed on only while the master channel exists and is joined; otherwise the event is
// dropped. The observer gets the master's own room name, while event.room serves just for the
// warning.
void ConnHandler::dispatchAudioLevel(const EventObject& event) {
  ChannelPtr master = getMasterChannel();
  if (!master) {
    kiv_warning_ext("audio event for room: %s, but channel is null, isStarted=%d", event.room.c_str(),
                    mIsStarted.load() ? 1 : 0);
    return;
  }
  if (master->mStatus.load() != kStatusJoined) return;
  if (ConnObserver* o = observer()) {
    // The data pointer travels as a 64-bit integer. Going through intptr_t first keeps the
    // conversion valid where pointers have 32 bits.
    o->onAudioLevels(master->roomName(), event.audioEventType, event.audioEventValue,
                     static_cast<int64_t>(reinterpret_cast<intptr_t>(event.audioEventData)));
  }
}

// Executes one event on the worker thread. Ids of the join sequence go to the channel handler and
// return early; the rest reach the switch. `started`, the observer and the mixer are read once
// here, so a case tests and uses the same pointer even if the member changes meanwhile.
void ConnHandler::dispatch(const EventPtr& eventPtr) {
  const EventObject& event = *eventPtr;
  const int id = event.id;
  const int started = mIsStarted.load() ? 1 : 0;
  ConnObserver* o = observer();
  MixerCommands* mixer = mMixerManager.load();

  // Network events, and the commands that create or remove channels, belong to the join sequence.
  if ((id >= EVENT_DNS_START && id <= EVENT_KICKED) || id == EVENT_UI_JOIN || id == EVENT_UI_LEAVE ||
      (id >= EVENT_UI_START_CHANNEL_RELAY && id <= EVENT_UI_STOP_CHANNEL_RELAY)) {
    // With no handler set these events are dropped. The return below is reached either way, so
    // they never get to the switch.
    if (ChannelEventHandler* handler = channelEvents()) {
      if (id >= EVENT_DNS_START && id <= EVENT_KICKED) {
        // A closed server connection is announced twice: first to onServerTcpClosed with the
        // channel found by room, then to onChannelEvent like other network events. An unknown room
        // skips only the first call.
        if (id == EVENT_SERVER_CLOSED) {
          if (ChannelPtr channel = findChannel(event.room)) handler->onServerTcpClosed(*this, channel);
        }
        handler->onChannelEvent(*this, eventPtr);
      } else {
        handler->onChannelCommand(*this, eventPtr);
      }
    }
    return;
  }

  // Sound mixing and effects: logged always, run only once a join has started.
  auto mixing = [&](const char* name) {
    kiv_info_ext("event call %s while isstarted=%d", name, started);
    // The null test lets the cases below write mixing(...) && mixer->...: the right side is not
    // evaluated when this is false, so a missing mixer is not dereferenced.
    return started != 0 && mixer != nullptr;
  };

  switch (id) {
    case EVENT_UI_MUTE:
      dispatchAudioMute(event);
      break;
    case EVENT_UI_CHANGE_ROLE: {
      if (!hasPayload(event, 4)) break;
      const int32_t role = payloadInt(event, 0);
      kiv_info_ext("event changerole mrole=%d, role=%d, connStatus=%d", getMasterRole(), role, getMasterStatus());
      // Only the wish is stored, cut to its low 8 bits; this case calls neither a channel nor the
      // observer.
      mWantedRole = static_cast<uint8_t>(role);
      break;
    }
    case EVENT_UI_PLAY_SOUND:
      // A non-zero result counts as failure and is only logged, without a retry. The same holds
      // for the other mixer cases below.
      if (mixing("playSound") && mixer->playSound(event.filePath, event.loopCount, event.publish) != 0) {
        kiv_error_ext("do playSound error: %s", event.filePath.c_str());
      }
      break;
    case EVENT_UI_STOP_SOUND:
      if (mixing("stopSound") && mixer->stopSound() != 0) kiv_error_ext("do stopSound error");
      break;
    case EVENT_UI_PAUSE_SOUND:
      if (mixing("pauseSound") && mixer->pauseSound() != 0) kiv_error_ext("do pauseSound error");
      break;
    case EVENT_UI_RESUME_SOUND:
      if (mixing("resumeSound") && mixer->resumeSound() != 0) kiv_error_ext("do resumeSound error");
      break;
    case EVENT_UI_SET_SOUND_POSITION:
      if (mixing("setSoundPosition") && mixer->setSoundPosition(event.position) != 0) {
        kiv_error_ext("do setSoundPosition error");
      }
      break;
    case EVENT_UI_SET_SOUND_PITCH:
      if (mixing("setSoundPitch") && mixer->setSoundPitch(event.pitch) != 0) kiv_error_ext("do setSoundPitch error");
      break;
    case EVENT_UI_PLAY_EFFECT:
      if (mixing("playEffect") &&
          mixer->playEffect(event.soundId, event.filePath, event.loopCount, event.publish) != 0) {
        kiv_error_ext("do playEffect error: %s", event.filePath.c_str());
      }
      break;
    case EVENT_UI_STOP_EFFECT:
      if (mixing("stopEffect") && mixer->stopEffect(event.soundId) != 0) {
        kiv_error_ext("do stopEffect error: %d", event.soundId);
      }
      break;
    case EVENT_UI_STOP_ALL_EFFECTS:
      if (mixing("stopAllEffects") && mixer->stopAllEffects() != 0) kiv_error_ext("do stopAllEffects error");
      break;
    case EVENT_UI_PAUSE_EFFECT:
      if (mixing("pauseEffect") && mixer->pauseEffect(event.soundId) != 0) {
        kiv_error_ext("do pauseEffect error: %d", event.soundId);
      }
      break;
    case EVENT_UI_PAUSE_ALL_EFFECTS:
      if (mixing("pauseAllEffects") && mixer->pauseAllEffects() != 0) kiv_error_ext("do pauseAllEffects error");
      break;
    case EVENT_UI_RESUME_EFFECT:
      if (mixing("resumeEffect") && mixer->resumeEffect(event.soundId) != 0) {
        kiv_error_ext("do resumeEffect error: %d", event.soundId);
      }
      break;
    case EVENT_UI_RESUME_ALL_EFFECTS:
      if (mixing("resumeAllEffects") && mixer->resumeAllEffects() != 0) kiv_error_ext("do resumeAllEffects error");
      break;
    case EVENT_UI_START_RECORD:
      kiv_info_ext("call start record:%s while isstarted=%d", event.filePath.c_str(), started);
      if (started && o) o->doStartRecord("", event.filePath);
      break;
    case EVENT_UI_STOP_RECORD:
      kiv_info_ext("call stop record while isstarted=%d", started);
      if (started && o) o->doStopRecord("");
      break;
    case EVENT_UI_AUDIO_MODE:
      if (started && o) o->doAudioModeSwitch("", event.audioMode);
      break;
    case EVENT_UI_ENABLE_AUDIO: {
      kiv_info_ext("event enable audio for channel %s status is=%d, isStarted=%d", event.room.c_str(),
                   getMasterStatus(), started);
      ChannelPtr master = getMasterChannel();
      // Enabling needs a joined master channel, and before that the command is dropped, not
      // remembered. Disabling, in the next case, asks only for a started join.
      if (started && master && master->mStatus.load() == kStatusJoined && o) o->doEnableAudio(master->roomName(), true);
      break;
    }
    case EVENT_UI_DISABLE_AUDIO:
      kiv_info_ext("event disable audio for channel %s status is=%d, isStarted=%d", event.room.c_str(),
                   getMasterStatus(), started);
      if (started && o) o->doEnableAudio("", false);
      break;
    case EVENT_UI_ENABLE_VIDEO:
      kiv_info_ext("event enable video status is=%d, isStarted=%d", getMasterStatus(), started);
      // Both flags change even without a join or an observer, so the choice is kept for later. The
      // local-video cases further down change mLocalVideoEnabled alone.
      mVideoEnabled = 1;
      mLocalVideoEnabled = 1;
      if (o) o->doEnableVideo("", 0, true, mVideoCodec);
      break;
    case EVENT_UI_DISABLE_VIDEO:
      kiv_info_ext("event disable video status is=%d, isStarted=%d", getMasterStatus(), started);
      mVideoEnabled = 0;
      mLocalVideoEnabled = 0;
      // Disabling passes a fixed 1 as the last argument, where enabling passes mVideoCodec.
      if (o) o->doEnableVideo("", 0, false, 1);
      break;
    case EVENT_UI_SET_LOCAL_VIEW:
    case EVENT_UI_SET_REMOTE_VIEW: {
      const bool local = id == EVENT_UI_SET_LOCAL_VIEW;
      kiv_info_ext(local ? "event set local view status is=%d, isStarted=%d"
                         : "event set remote view status is=%d, isStarted=%d",
                   getMasterStatus(), started);
      // The fields are read at offsets 0, 8, 12 and 16, the first being 8 bytes wide, so the reads
      // end at byte 20. A shorter payload is given up before the observer is involved.
      if (!hasPayload(event, sizeof(VideoView))) break;
      VideoView view;
      view.view = readLe64(event.payload.data());
      view.renderMode = payloadInt(event, 8);
      view.mirrorMode = payloadInt(event, 12);
      view.uid = readLe32(event.payload.data() + 16);
      // Must come before `unhandled` is cleared: with no observer to take the view reference, the
      // event has to keep it.
      if (o == nullptr) break;
      // The view reference goes on to the video engine, which releases it.
      eventPtr->unhandled = nullptr;
      if (local) o->doSetLocalView("", view);
      if (!local) o->doSetRemoteView("", view);
      break;
    }
    case EVENT_UI_SET_LOCAL_RENDER_MODE:
      kiv_info_ext("event set local render mode status is=%d, isStarted=%d", getMasterStatus(), started);
      if (hasPayload(event, 8) && o) o->doSetLocalRenderMode("", payloadInt(event, 0), payloadInt(event, 4));
      break;
    case EVENT_UI_SET_REMOTE_RENDER_MODE:
      kiv_info_ext("event set remote render mode status is=%d, isStarted=%d", getMasterStatus(), started);
      if (hasPayload(event, 12) && o) {
        // Argument order differs from payload order: the value at offset 8 goes first, then those
        // at 0 and 4.
        o->doSetRemoteRenderMode("", static_cast<uint32_t>(payloadInt(event, 8)), payloadInt(event, 0),
                                 payloadInt(event, 4));
      }
      break;
    case EVENT_UI_ENABLE_LOCAL_VIDEO:
      kiv_info_ext("event enable local video status is=%d, isStarted=%d", getMasterStatus(), started);
      mLocalVideoEnabled = 1;
      if (o) o->doEnableLocalVideo("", 0, true);
      break;
    case EVENT_UI_DISABLE_LOCAL_VIDEO:
      kiv_info_ext("event disable local video status is=%d, isStarted=%d", getMasterStatus(), started);
      mLocalVideoEnabled = 0;
      if (o) o->doEnableLocalVideo("", 0, false);
      break;
    case EVENT_UI_MUTE_VIDEO:
      dispatchVideoMute(event);
      break;
    case EVENT_UI_START_PREVIEW:
      kiv_info_ext("event start preview status is=%d, isStarted=%d", getMasterStatus(), started);
      if (o) o->doPreview("", true);
      break;
    case EVENT_UI_STOP_PREVIEW:
      kiv_info_ext("event stop preview status is=%d, isStarted=%d", getMasterStatus(), started);
      if (o) o->doPreview("", false);
      break;
    case EVENT_UI_SWITCH_CAMERA:
      kiv_info_ext("event switch camera status is=%d, isStarted=%d", getMasterStatus(), started);
      if (o) o->doSwitchCamera("");
      break;
    case EVENT_UI_CAMERA_ZOOM:
      kiv_info_ext("event camera zoom status is=%d, isStarted=%d", getMasterStatus(), started);
      // The length test stands first, so a short payload is logged even when there is no observer.
      if (hasPayload(event, 4) && o) o->doCameraZoom("", payloadFloat(event, 0));
      break;
    case EVENT_UI_CAMERA_FOCUS:
      kiv_info_ext("event focus camera status is=%d, isStarted=%d", getMasterStatus(), started);
      if (hasPayload(event, 8) && o) o->doCameraFocus("", payloadFloat(event, 0), payloadFloat(event, 4));
      break;
    case EVENT_UI_CAMERA_EXPOSE:
      kiv_info_ext("event expose camera status is=%d, isStarted=%d", getMasterStatus(), started);
      if (hasPayload(event, 8) && o) o->doCameraExpose("", payloadFloat(event, 0), payloadFloat(event, 4));
      break;
    case EVENT_UI_CAMERA_TORCH:
      kiv_info_ext("event camera torch status is=%d, isStarted=%d", getMasterStatus(), started);
      // One byte is the whole payload, and a value other than 0 means on.
      if (hasPayload(event, 1) && o) o->doCameraTorch("", event.payload[0] != 0);
      break;
    case EVENT_UI_CAMERA_FACE_FOCUS:
      if (hasPayload(event, 1) && o) o->doCameraFocusFace("", event.payload[0] != 0);
      break;
    case EVENT_UI_SET_VIDEO_ENCODER_CONF: {
      kiv_info_ext("event set video encoder conf status is=%d, isStarted=%d", getMasterStatus(), started);
      if (!hasPayload(event, sizeof(VideoEncoderConfiguration))) break;
      VideoEncoderConfiguration conf;
      // Eight 32-bit fields follow each other at offsets 0 to 28, 32 bytes in all. Whoever fills
      // the payload must keep this order.
      conf.width = payloadInt(event, 0);
      conf.height = payloadInt(event, 4);
      conf.framerate = payloadInt(event, 8);
      conf.minframerate = payloadInt(event, 12);
      conf.bitrate = payloadInt(event, 16);
      conf.minbitrate = payloadInt(event, 20);
      conf.orientation = payloadInt(event, 24);
      conf.mirror = payloadInt(event, 28);
      if (o) o->doSetVideoEncoderConfiguration("", conf);
      break;
    }
    case EVENT_CLOSE_ALL:
      // eventRun calls this again when its loop ends, so closeAllChannels has to bear being called
      // with the channels already closed.
      closeAllChannels();
      break;
    case EVENT_AUDIO_LEVEL:
      dispatchAudioLevel(event);
      break;
    case EVENT_AUDIO_ROUTE:
      // Tests the buffer size alone, so a payload below 4 bytes is skipped without a log line.
      if (event.payload.size() >= 4) applyAudioRoute(readLe32(event.payload.data()));
      break;
    default:
      break;
  }
}

}  // namespace Kiv
