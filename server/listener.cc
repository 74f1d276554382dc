// Placeholder until the listener lands.
#include "device/orvane_firewire_network_encoder.h"

void OrvaneFirewireNetworkEncoder::startListening() {
  throw StringException("listening is not yet available");
}
void OrvaneFirewireNetworkEncoder::socketCallBack(CFSocketRef, CFSocketCallBackType, CFDataRef,
                                                  const void*) {}
void OrvaneFirewireNetworkEncoder::notificationCommandTimeOut() {}
