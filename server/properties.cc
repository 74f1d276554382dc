#include "server/properties.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "tuner/tuner.h"

namespace server {

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One box's group: a hardware MPEG transport-stream capture (capture_config 8192) with one
// digital TV tuner input (crossbar type 100, index 0) whose guide lineup the user picks
// (provider 0), recorded as TS. The same-channel SWITCH is seamless, so the fast switch is
// announced.
void appendGroup(std::vector<std::string>& lines, size_t id, const std::string& name) {
  const std::string group = "mmc/encoders/" + std::to_string(id) + "/";
  const std::string input = group + "100/0/";
  lines.push_back(group + "video_capture_device_name=" + name);
  lines.push_back(group + "video_capture_device_num=0");
  lines.push_back(group + "capture_config=8192");
  lines.push_back(group + "device_class=NetworkEncoder");
  lines.push_back(group + "fast_network_encoder_switch=true");
  lines.push_back(input + "video_crossbar_type=100");
  lines.push_back(input + "video_crossbar_index=0");
  lines.push_back(input + "provider_id=0");
  lines.push_back(input + "tuning_mode=Cable");
  lines.push_back(input + "broadcast_standard=");
  lines.push_back(input + "encode_digital_tv_as_program_stream=false");
}

}  // namespace

std::string asciiSafeName(std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '/' || c == '=' || c == '|') c = '_';
  }
  const size_t first = safe.find_first_not_of(' ');
  if (first == std::string::npos) return "FireWire Box";
  return safe.substr(first, safe.find_last_not_of(' ') + 1 - first);
}

std::vector<std::string> uniqueNames(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  for (const std::string& name : names) taken.insert(lowerCase(name));
  std::set<std::string> given;
  std::vector<std::string> result;
  for (const std::string& name : names) {
    std::string candidate = name;
    // A name another box holds as its own stays that box's: "Box", "Box", "Box 2" become
    // "Box", "Box 3", "Box 2".
    if (given.count(lowerCase(name)) != 0) {
      int n = 2;
      do {
        candidate = name + " " + std::to_string(n++);
      } while (taken.count(lowerCase(candidate)) != 0);
    }
    given.insert(lowerCase(candidate));
    taken.insert(lowerCase(candidate));
    result.push_back(candidate);
  }
  return result;
}

avs::Device* selectDevice(avs::DeviceList& devices, const config::Settings& settings,
                          const std::string& selector) {
  // The tuner is the one place that reads a selector: asking one made for this selector keeps
  // `encoders` and `encodername` reading exactly as `device` does.
  config::Settings selecting = settings;
  selecting.deviceSelector = selector;
  return tuner::Tuner(devices.loop(), devices, selecting).findDevice();
}

std::vector<OfferedBox> offeredBoxes(avs::DeviceList& devices, const config::Settings& settings) {
  std::set<avs::Device*> chosen;
  for (const std::string& selector : settings.encoders)
    if (avs::Device* device = selectDevice(devices, settings, selector)) chosen.insert(device);

  std::vector<avs::Device*> offered;
  for (avs::Device* device : devices.devices()) {
    if (!device->properties().isMPEGDevice) continue;
    if (!settings.encoders.empty() && chosen.count(device) == 0) continue;
    offered.push_back(device);
  }

  std::vector<std::string> names;
  for (avs::Device* device : offered) {
    std::string name = device->name();
    for (const config::Settings::EncoderName& entry : settings.encoderNames)
      if (selectDevice(devices, settings, entry.selector) == device) name = entry.name;
    names.push_back(asciiSafeName(name));
  }
  names = uniqueNames(names);

  std::vector<OfferedBox> boxes;
  for (size_t i = 0; i < offered.size(); ++i) boxes.push_back({offered[i], names[i]});
  return boxes;
}

std::vector<std::string> propertiesLines(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (size_t id = 0; id < names.size(); ++id) appendGroup(lines, id, names[id]);
  return lines;
}

std::string propertiesReply(const std::vector<std::string>& names) {
  const std::vector<std::string> lines = propertiesLines(names);
  std::string reply = std::to_string(lines.size());
  for (const std::string& line : lines) reply += "\r\n" + line;
  return reply;
}

}  // namespace server
