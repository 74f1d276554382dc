// The settings and options the daemon knows, and those its manual page and example
// configuration describe, agree: a setting added to the code without its documentation, or one
// documented that the code no longer knows, fails here by name.
//
// The daemon's names come from its own code: the names that applySetting, SettingsReader::apply
// and SettingsReader::readCommandLine compare with (config/settings.cc, settings_reader.cc),
// each one confirmed by calling that code with it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_error.h"
#include "config/settings.h"

namespace {

using Names = std::set<std::string>;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sourceFile(const std::string& relative) {
  return readFile(std::string(ORVANE_SOURCE_DIR) + "/" + relative);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const Names& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// What `left` has and `right` lacks.
Names missingFrom(const Names& left, const Names& right) {
  Names missing;
  for (const std::string& name : left)
    if (!right.count(name)) missing.insert(name);
  return missing;
}

// The names compared with `name` (`name == "portnumber"`) in `source` from the text `from` up to
// the text `to` (empty: the end). A marker that is gone fails the test: the scan must follow.
Names comparedNames(const std::string& source, const std::string& from, const std::string& to) {
  const size_t begin = source.find(from);
  if (begin == std::string::npos) {
    ADD_FAILURE() << "the source no longer has '" << from << "': update this scan";
    return {};
  }
  const size_t end = to.empty() ? source.size() : source.find(to, begin);
  if (end == std::string::npos) {
    ADD_FAILURE() << "the source no longer has '" << to << "' after '" << from << "'";
    return {};
  }
  const std::string body = source.substr(begin, end - begin);
  static const std::regex comparison(R"re(\bname == "([a-z0-9_-]+)")re");
  Names names;
  for (std::sregex_iterator it(body.begin(), body.end(), comparison), last; it != last; ++it)
    names.insert((*it)[1]);
  return names;
}

// The lines of manual-page section `heading` (between ".SH heading" and the next ".SH").
std::vector<std::string> manSection(const std::string& page, const std::string& heading) {
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : linesOf(page)) {
    if (line.rfind(".SH", 0) == 0) {
      std::string title = line.substr(3);
      title.erase(0, title.find_first_not_of(" \""));
      title.erase(title.find_last_not_of(" \"") + 1);
      inside = title == heading;
      continue;
    }
    if (inside) section.push_back(line);
  }
  return section;
}

// The first word of every tag of a .TP (or .TQ) entry of `section`, outside .RS/.RE indents
// (those are the entries' own lists, such as simulateddevice's keys), with roff's "\-" read as
// "-" and leading dashes dropped: ".BI portnumber \" port\"" gives portnumber, ".B \-\-help"
// help.
Names manTerms(const std::vector<std::string>& section) {
  Names names;
  int depth = 0;
  for (size_t i = 0; i < section.size(); ++i) {
    const std::string& line = section[i];
    if (line.rfind(".RS", 0) == 0) ++depth;
    if (line.rfind(".RE", 0) == 0 && depth > 0) --depth;
    if (depth > 0 || (line != ".TP" && line != ".TQ") || i + 1 == section.size()) continue;
    std::istringstream tag(section[i + 1]);
    std::string macro, word;
    tag >> macro >> word;
    if (macro.empty() || macro[0] != '.') continue;  // a tag in plain text is no setting
    if (!word.empty() && word[0] == '"') word.erase(0, 1);
    for (size_t dash; (dash = word.find("\\-")) != std::string::npos;) word.replace(dash, 2, "-");
    word.erase(0, word.find_first_not_of('-'));
    word = word.substr(0, word.find_first_of("\"\\"));
    if (!word.empty()) names.insert(word);
  }
  return names;
}

// The settings that the example configuration shows commented out ("# name = value").
Names commentedSettings(const std::string& configuration) {
  static const std::regex setting(R"re(^# ([a-z0-9_-]+) =( .*)?$)re");
  Names names;
  std::smatch match;
  for (const std::string& line : linesOf(configuration))
    if (std::regex_match(line, match, setting)) names.insert(match[1]);
  return names;
}

// Whether `name` is a setting of the daemon: applySetting takes it (or rejects its value), or
// the reader acts on it (reads the file it names, or hands its value over as an action).
bool isSetting(const std::string& name) {
  config::Settings settings;
  try {
    if (config::applySetting(settings, name, "/nonexistent/x")) return true;
  } catch (const config::ConfigError&) {
    return true;
  }
  bool actedOn = false;
  config::SettingsReader reader(
      settings, [&](const config::Action&, const config::Settings&) { actedOn = true; });
  try {
    reader.apply(name, "/nonexistent/x");
  } catch (const config::ConfigError&) {
    return true;
  }
  return actedOn;
}

// Whether `--name` is an option of its own: the command line hands an action over for it.
bool isOption(const std::string& name) {
  config::Settings settings;
  bool actedOn = false;
  config::SettingsReader reader(
      settings, [&](const config::Action&, const config::Settings&) { actedOn = true; });
  const std::string option = "--" + name;
  const char* argv[] = {"orvane-firewire-encoder", option.c_str(), "5", "1", "/dev/null"};
  try {
    reader.readCommandLine(5, argv);
  } catch (const config::ConfigError&) {
    return false;
  }
  return actedOn;
}

// Every setting the daemon knows, from its code.
Names daemonSettings() {
  Names names =
      comparedNames(sourceFile("config/settings.cc"), "bool applySetting(", "void trimR(");
  const std::string reader = sourceFile("config/settings_reader.cc");
  names.merge(comparedNames(reader, "void SettingsReader::apply(",
                            "bool SettingsReader::readCommandLine("));
  return names;
}

// Every option that is no setting (--help, --list, ...), from the code.
Names daemonOptions() {
  return comparedNames(sourceFile("config/settings_reader.cc"),
                       "bool SettingsReader::readCommandLine(", "");
}

class Documentation : public testing::Test {
 protected:
  const Names settings = daemonSettings();
  const Names options = daemonOptions();
  const std::string page = sourceFile("packaging/orvane-firewire-encoder.8");
  const Names pageSettings = manTerms(manSection(page, "SETTINGS"));
  const Names pageOptions = manTerms(manSection(page, "OPTIONS"));
  const std::string configuration = sourceFile("packaging/orvane-firewire-encoder.conf");
  const Names configurationSettings = commentedSettings(configuration);
};

// The scan of the code finds names the code really takes, and misses none that the code takes
// and the documentation names.
TEST_F(Documentation, TheScanOfTheCodeFindsItsSettingsAndOptions) {
  ASSERT_FALSE(settings.empty());
  ASSERT_FALSE(options.empty());
  for (const std::string& name : settings) EXPECT_TRUE(isSetting(name)) << name;
  for (const std::string& name : options) EXPECT_TRUE(isOption(name)) << name;
  Names documented = pageSettings;
  documented.insert(configurationSettings.begin(), configurationSettings.end());
  for (const std::string& name : missingFrom(documented, settings))
    EXPECT_FALSE(isSetting(name)) << "the scan of config/ missed the setting " << name;
  for (const std::string& name : missingFrom(pageOptions, options))
    EXPECT_FALSE(isOption(name)) << "the scan of config/ missed the option --" << name;
}

TEST_F(Documentation, TheManualPageDescribesEverySettingAndOption) {
  EXPECT_EQ(joined(missingFrom(settings, pageSettings)), "")
      << "settings that SETTINGS in packaging/orvane-firewire-encoder.8 lacks";
  EXPECT_EQ(joined(missingFrom(options, pageOptions)), "")
      << "options that OPTIONS in packaging/orvane-firewire-encoder.8 lacks";
  EXPECT_EQ(joined(missingFrom(pageSettings, settings)), "")
      << "settings in packaging/orvane-firewire-encoder.8 that the daemon does not know";
  EXPECT_EQ(joined(missingFrom(pageOptions, options)), "")
      << "options in packaging/orvane-firewire-encoder.8 that the daemon does not know";
}

TEST_F(Documentation, TheExampleConfigurationShowsEverySettingCommentedOut) {
  EXPECT_EQ(joined(missingFrom(settings, configurationSettings)), "")
      << "settings that packaging/orvane-firewire-encoder.conf lacks (as '# name = default')";
  EXPECT_EQ(joined(missingFrom(configurationSettings, settings)), "")
      << "settings in packaging/orvane-firewire-encoder.conf that the daemon does not know";
  // Shipped, the file sets nothing: every setting in it is commented out.
  for (const std::string& line : linesOf(configuration))
    EXPECT_TRUE(line.empty() || line[0] == '#') << "not commented out: " << line;
}

// The readers of the documentation, on small pieces of it: a setting left out is missed, the
// entries of a setting's own list are no settings, and prose is not taken for a setting.
TEST(DocumentationReaders, FindTheTermsOfTheirSectionOnly) {
  const std::string page =
      ".SH OPTIONS\n.TP\n.B \\-\\-help\nWrites.\n.TP\n.BI \\-\\-channel \" channel\"\n"
      ".TP\n.BI \\-\\- setting \" value\"\nAny other name.\n"
      ".SH SETTINGS\nSettings are given as\n.TP\n.BI portnumber \" port\"\nThe port.\n"
      ".TP\n.BI simulateddevice \" options\"\n.RS\n.TP\n.BI name= text\n.TP\n.BI source= file\n"
      ".RE\n.IP\nA bad value.\n.TP\n.BI discovery \" on\" | off\nWhether.\n"
      ".SH \"CONFIGURATION FILE\"\n.TP\n.B configfile\n.SH FILES\n.TP\n.I /etc/x.conf\n";
  EXPECT_EQ(manTerms(manSection(page, "OPTIONS")), (Names{"channel", "help"}));
  EXPECT_EQ(manTerms(manSection(page, "SETTINGS")),
            (Names{"discovery", "portnumber", "simulateddevice"}));
  EXPECT_EQ(manTerms(manSection(page, "CONFIGURATION FILE")), (Names{"configfile"}));

  const std::string configuration =
      "# One setting per line, as  name = value.\n#   systemctl restart x\n"
      "# portnumber = 6969\n# channelchangemethod =\n#portnumber=1\n\n# discovery = on\n";
  EXPECT_EQ(commentedSettings(configuration),
            (Names{"channelchangemethod", "discovery", "portnumber"}));

  const std::string source =
      "void other() { if (name == \"elsewhere\") {} }\n"
      "bool applySetting(Settings& s, const std::string& name) {\n"
      "  if (name == \"portnumber\") {\n  } else if (name == \"keygap\") {\n  }\n}\n"
      "void trimR(std::string& text) { if (name == \"after\") {} }\n";
  EXPECT_EQ(comparedNames(source, "bool applySetting(", "void trimR("),
            (Names{"keygap", "portnumber"}));
}

}  // namespace
