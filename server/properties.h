// PROPERTIES: what the media server learns of the boxes this daemon offers. It reads a count
// line, then that many lines `mmc/encoders/<ID>/<key>=<value>`, one group of keys per box, and
// makes each group one capture device with one digital TV tuner input.
//
// The server reads every byte as one character and takes the characters from 13 up to the
// next '/' as the group, then up to '=' as the key: so names go out as printable ASCII without
// '/' or '=' ('|' neither: version-3 commands join their fields with it), and every box needs
// a name of its own, for the server tells its devices and their source names apart by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/avs/avs.h"

namespace server {

// One box as offered.
struct OfferedBox {
  avs::Device* device;
  std::string name;  // ASCII-safe and unique among the boxes offered
};

// `name` as the server may read it: every byte outside printable ASCII, and '/', '=' and '|',
// becomes '_'; blanks at either end are dropped; nothing left is "FireWire Box".
std::string asciiSafeName(std::string_view name);
// `names` made distinct (case-insensitively, as a user reads them): the second of a name
// becomes "<name> 2", the third "<name> 3", skipping numbers another name already has.
std::vector<std::string> uniqueNames(const std::vector<std::string>& names);

// The device that `selector` names in `devices`, read as the `device` setting reads it; or null.
avs::Device* selectDevice(avs::DeviceList& devices, const config::Settings& settings,
                          const std::string& selector);
// The boxes offered, in the order of the device list: every device that can give an MPEG-2
// stream, or of those only the ones `settings.encoders` selects; each named by the last
// `encodername` that selects it, else by its device name, then made safe and unique.
std::vector<OfferedBox> offeredBoxes(avs::DeviceList& devices, const config::Settings& settings);

// The eleven lines of each box's group (IDs 0, 1, ...), without line ends.
std::vector<std::string> propertiesLines(const std::vector<std::string>& names);
// The whole reply: the count, then the lines, joined by CR LF (the transport ends the last).
std::string propertiesReply(const std::vector<std::string>& names);

}  // namespace server
