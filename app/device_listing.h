// The device listing of --list: for each device a header line, 18 property lines and an empty
// line (22 property lines for a box on FireWire: the card's and the bus's isochronous resources
// follow mpegMode), every value in decimal whatever format flags the stream carries.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "platform/avs/avs.h"

namespace app {

// One device's 20 lines, headed "[Device <index>]" and ended by an empty line (the four
// FireWire lines, which make 24, are added by listDevices only).
void listDevice(std::ostream& stream, size_t index, const avs::DeviceProperties& device,
                bool attached);
// Every device of `devices`, numbered from 0.
void listDevices(std::ostream& stream, const std::vector<avs::Device*>& devices);

}  // namespace app
