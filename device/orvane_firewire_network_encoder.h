// The one object of the process: it owns the device controller, every setting, the recording in
// progress, the timers and the partial command text of each connection. Its operations are
// implemented by area: config/ (settings, prefix map), server/ (listener, commands), device/
// (construction, device selection and listing, tuning, power), recording/ (recordings).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/string_exception.h"
#include "platform/avs/AVS.h"
#include "platform/runloop/run_loop.h"

class OrvaneFirewireNetworkEncoder {
 public:
  class Recording;  // recording/recording.h

  // ---- Fields, in declaration order ----
  AVS::AVCDeviceController* deviceController;             // owned; never null after construction
  std::map<std::string, std::string> directoryPrefixMap;  // prefix -> replacement, byte order
  std::string channelChangeMethod;        // "scientific-atlanta" selects the pass-through
  int32_t channelChangeDelay;             // ms paused after a successful tune
  int32_t powerOffDelay;                  // ms from a recording's stop to the power-off
  int32_t portNumber;                     // TCP port for commands
  std::string deviceSelector;             // index into the device list, or a device name
  Recording* currentRecording;            // owned, or null
  CFRunLoopTimerRef powerOffTimer;        // owned, or null: the pending delayed power-off
  CFRunLoopTimerRef commandTimeOutTimer;  // owned, or null until startListening
  AVS::AVCDevice* powerOffDevice;         // not owned: what the delayed power-off switches off
  // Text received on each open connection whose line end has not arrived yet. Kept per
  // connection, so that one peer's fragment never becomes part of another peer's command; an
  // entry goes when its connection closes.
  std::map<CFSocketRef, std::string> pendingInput;
  // Configuration files being read right now (outermost first), to stop a cycle of files that
  // name one another.
  std::vector<std::string> configFilesOpen;

  // ---- Construction (device/) ----
  // Creates the device controller; throws "CreateAVCDeviceController failed".
  OrvaneFirewireNetworkEncoder();
  // Ends a recording (no power-off armed), releases the controller and a pending power-off.
  ~OrvaneFirewireNetworkEncoder();
  OrvaneFirewireNetworkEncoder(const OrvaneFirewireNetworkEncoder&) = delete;
  OrvaneFirewireNetworkEncoder& operator=(const OrvaneFirewireNetworkEncoder&) = delete;

  // ---- Devices (device/) ----
  // The device named by deviceSelector (an index, or else a name), or null.
  AVS::AVCDevice* findDevice();
  // Writes a 20-line block per device: header, 18 properties, an empty line.
  void listFirewireDevices(std::ostream& stream);
  // Device services report a new device: logs "notificationcontroller <name>".
  int notificationController(AVS::AVCDeviceController* controller, AVS::AVCDevice* device);
  // Device services report a device message: logs "notificationdevice<name>, message type: N".
  int notificationDevice(AVS::AVCDevice* device, uint32_t messageType, void* messageParameter);

  // ---- Settings (config/) ----
  // Applies one setting; unknown names are ignored. Throws StringException on a rejected value.
  void setOption(std::string name, std::string value);
  // Reads a configuration file, applying each of its settings in order.
  void readConfigFile(const std::string& fileName);
  // Adds the entries of a directoryprefixmap value; throws when it is malformed.
  void parseDirectoryPrefixMap(const std::string& value);
  // Rewrites a file name through the prefix map and turns backslashes into slashes; logs it.
  std::string mapFileName(std::string name) const;

  // ---- Tuning and power (device/) ----
  // Tunes an open device and pauses channelChangeDelay ms; leaves it open.
  void channelChange(AVS::AVCDevice* device, std::string channel);
  // Opens the configured device, tunes it and closes it.
  void channelChange(std::string channel);
  // Switches the configured device on or off at once.
  void power(bool on);
  // The delayed power-off fired.
  void notificationPowerOff();
  // Arms the delayed power-off for `device` unless one is pending (a step of stopRecording).
  void armPowerOff(AVS::AVCDevice* device);
  // Invalidates and releases a pending (or spent) power-off timer.
  void cancelPowerOff();

  // ---- Recordings (recording/) ----
  // Replaces any running recording with a new one; on success it is currentRecording.
  void startRecording(std::string channel, int64_t durationMs, std::string fileName,
                      std::string further, int64_t circularBufferSize);
  // Ends and deletes `recording`, clears currentRecording if it was it, arms the power-off.
  void stopRecording(Recording* recording);

  // ---- Command server (server/) ----
  // Creates the listening socket and the command time-out timer.
  void startListening();
  // Every socket event: 2 = connection accepted, 3 = data arrived.
  void socketCallBack(CFSocketRef socket, CFSocketCallBackType type, CFDataRef address,
                      const void* data);
  // The command time-out fired: stops the current recording, if any.
  void notificationCommandTimeOut();
  // Executes one command line; returns the reply without line end, throws on failure.
  std::string processCommand(std::string line);
};

// Removes every trailing `ch` from `text`, in place.
void trimR(std::string& text, char ch);

// Free trampolines for the platform's callbacks; each turns its context back into the object.
int myAVCDeviceControllerNotification(AVS::AVCDeviceController* controller, void* context,
                                      AVS::AVCDevice* device);
int myAVCDeviceMessageNotification(AVS::AVCDevice* device, uint32_t messageType,
                                   void* messageParameter, void* context);
void powerOffRunLoopTimerCallBack(CFRunLoopTimerRef timer, void* info);
void commandTimeOutRunLoopTimerCallBack(CFRunLoopTimerRef timer, void* info);
void socketCallBack(CFSocketRef socket, CFSocketCallBackType type, CFDataRef address,
                    const void* data, void* info);
