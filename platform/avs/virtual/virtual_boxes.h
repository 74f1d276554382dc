// Virtual cable boxes in the device list: what the `simulateddevice` setting makes.
#pragma once

#include <string>

#include "platform/avs/avs.h"

namespace avs {

// Adds one virtual cable box described by `options` (comma-separated key=value; see
// virtual_box_options.h) at the end of the list and reports it. Fails, adding nothing, with a
// message that names the setting, the key and the fault ("simulateddevice: ...") when the
// options are bad.
platform::Status addVirtualBox(DeviceList& devices, const std::string& options);

}  // namespace avs
