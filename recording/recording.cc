// Placeholder until recordings land.
#include "recording/recording.h"

void OrvaneFirewireNetworkEncoder::startRecording(std::string, int64_t, std::string, std::string,
                                                  int64_t) {
  throw StringException("recording is not yet available");
}
void OrvaneFirewireNetworkEncoder::stopRecording(Recording*) {}
OrvaneFirewireNetworkEncoder::Recording::~Recording() {}
