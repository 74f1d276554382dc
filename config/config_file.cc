// Configuration files: lines of "name = value", '#' comments, each applied as an option would be.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"

namespace config {
namespace {

// Deeper nesting than this is taken for a loop the path comparison cannot see (hard links, bind
// mounts): no sensible setup nests configuration files anywhere near as deep.
constexpr size_t kMaxConfigFileDepth = 64;

const char* const kWhiteSpace = " \t\n\v\f\r";

// No sensible setting is anywhere near this long; a longer line is taken for a file that is not
// a configuration file, rather than read without bound.
constexpr size_t kMaxLineLength = 64 * 1024;

// Reads the next line (without its line feed) into `line`; false at the end of the file. Throws
// when the line grows past kMaxLineLength.
bool readLine(std::istream& in, std::string& line, const std::string& fileName) {
  line.clear();
  std::istream::sentry ready(in, true);
  if (!ready) return false;
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return true;
    }
    if (c == '\n') return true;
    if (line.size() == kMaxLineLength)
      throw ConfigError("configuration file " + fileName + " has a line longer than " +
                        std::to_string(kMaxLineLength) + " bytes");
    line.push_back(static_cast<char>(c));
  }
}

// The file's canonical path, so that two spellings of one file compare equal.
std::string canonicalPath(const std::string& fileName) {
  char resolved[PATH_MAX];
  if (realpath(fileName.c_str(), resolved) == nullptr) return fileName;
  return resolved;
}

std::string describeChain(const std::vector<std::string>& files, const std::string& last) {
  std::string chain;
  for (const std::string& file : files) chain += file + " -> ";
  return chain + last;
}

// Keeps the list of open files in step with the files being read, also when a line throws.
class OpenFile {
 public:
  OpenFile(std::vector<std::string>& open, std::string path) : open_(open) {
    open_.push_back(std::move(path));
  }
  ~OpenFile() { open_.pop_back(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

 private:
  std::vector<std::string>& open_;
};

}  // namespace

void SettingsReader::readConfigFile(const std::string& fileName) {
  // Only a regular file is a configuration file: a directory would read as empty, and a device
  // such as /dev/zero would never end. Relative names are taken from the working directory.
  struct stat status {};
  std::ifstream in;
  if (stat(fileName.c_str(), &status) == 0 && S_ISREG(status.st_mode)) in.open(fileName);
  if (!in.is_open()) throw ConfigError("could not open configuration file " + fileName);

  const std::string path = canonicalPath(fileName);
  for (const std::string& open : filesOpen_)
    if (open == path)
      throw ConfigError("configuration files name one another in a cycle: " +
                        describeChain(filesOpen_, path));
  if (filesOpen_.size() >= kMaxConfigFileDepth)
    throw ConfigError("configuration files nested more than " +
                      std::to_string(kMaxConfigFileDepth) +
                      " deep: " + describeChain(filesOpen_, path));
  OpenFile guard(filesOpen_, path);

  // Tested before each read, so that a last line without its line feed is still applied.
  std::string line;
  while (in.good()) {
    if (!readLine(in, line, fileName)) break;
    trimR(line, ' ');
    if (line.empty() || line[0] == '#') continue;

    const size_t nameStart = line.find_first_not_of(kWhiteSpace);
    const size_t equals =
        nameStart == std::string::npos ? std::string::npos : line.find('=', nameStart);
    if (equals == std::string::npos) throw ConfigError("malformed line " + line);
    std::string name = line.substr(nameStart, equals - nameStart);
    trimR(name, ' ');
    if (name.empty()) throw ConfigError("malformed line " + line);

    const size_t valueStart = line.find_first_not_of(kWhiteSpace, equals + 1);
    std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
    apply(name, value);
  }
}

}  // namespace config
