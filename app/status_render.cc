// The JSON, the metrics and the page.
#include "app/status_render.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "platform/avs/stream_text.h"

namespace app {

namespace {

// The length of the valid UTF-8 sequence at the start of `text` (shortest form, no surrogates,
// at most U+10FFFF), or 0.
size_t utf8Length(std::string_view text) {
  // Read as unsigned, because a plain char may be negative and the comparisons with 0x80 and above
  // would then go wrong. The text must not be empty: its first byte is read unchecked.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return 1;
  size_t length = 0;
  // `min` is the smallest code point that needs this many bytes, and `code` collects the payload
  // bits, starting with those of the first byte.
  uint32_t min = 0, code = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = first & 0x07;
  } else {
    // Reached by 0x80 to 0xBF, which can only continue a sequence, and by 0xF8 and above, which
    // start none.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below may rely on its bytes
  // being there.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits. For E2 82 AC the code starts as 2, becomes 2 * 64 + 2 =
    // 130, then 130 * 64 + 44 = 8364, which is U+20AC.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The form is right by now, but not yet the value. C0 80 gives code 0, below the 0x80 that two
  // bytes must reach, and ED A0 80 gives 0xD800, a surrogate; both are refused.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Calls `valid(sequence)` for each valid UTF-8 sequence of `text` and `invalid(byte)` for each
// byte that is not part of one.
template <typename Valid, typename Invalid>
void eachCharacter(std::string_view text, Valid valid, Invalid invalid) {
  while (!text.empty()) {
    const size_t length = utf8Length(text);
    // Only one byte is given up as invalid, and the next round starts right after it. In E2 41 the
    // first byte is invalid and the A is still read as a character. As each round takes at least
    // one byte, the loop ends.
    if (length == 0) {
      invalid(static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    } else {
      valid(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Padded to sixteen digits, so 0x1f becomes 0x000000000000001f. With the prefix and the
// terminating zero that is 19 bytes, within the buffer. It goes out as text in the JSON too, where
// many readers would round a number beyond 2^53.
std::string hexGuid(uint64_t guid) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, guid);
  return text;
}

// The one way text gets into the JSON, so names, paths and log text cannot break out of their
// strings.
std::string quoted(std::string_view text) { return "\"" + jsonEscaped(text) + "\""; }

// A missing time is the bare word null, not a string.
std::string jsonTime(const std::optional<WallClock::time_point>& at) {
  return at ? quoted(isoTime(*at)) : "null";
}

// ---- JSON ----

std::string boxJson(const BoxStatus& box) {
  // Builds the object by hand, field by field, so each piece appended below brings its own leading
  // comma. The program, the encryption and the bytes being recorded depend on a recording running;
  // the other health figures are written as the reading holds them.
  const BoxReading& r = box.reading;
  const recording::HealthFigures& h = r.health;
  const bool recording = r.recording != nullptr;
  std::string json = "{\"name\":" + quoted(r.name) + ",\"guid\":" + quoted(hexGuid(r.guid)) +
                     ",\"state\":" + quoted(r.state) +
                     ",\"channel\":" + (r.channel.empty() ? "null" : quoted(r.channel));
  // One destination serves two fields: it goes into "file" or, for an upload, into "upload", and
  // the other is null. With no destination both are null.
  json += ",\"file\":" + (r.destination.empty() || r.upload ? "null" : quoted(r.destination));
  json += ",\"upload\":" + (r.destination.empty() || !r.upload ? "null" : quoted(r.destination));
  json += ",\"bytes\":" + std::to_string(r.destinationBytes) +
          ",\"bytes_recording\":" + std::to_string(recording ? r.bytesWritten : 0);
  json += ",\"bit_rate_bits_per_second\":" + std::to_string(box.bitRate) +
          ",\"bit_rate_last_minute_bits_per_second\":" + std::to_string(box.bitRateMinute);
  // Asked for only while recording. The pointer leads into the reading's health figures, so it is
  // used within this call and not kept.
  const avs::StreamInspector::Program* program = recording ? h.stream.presentProgram() : nullptr;
  if (program == nullptr) {
    json += ",\"program\":null,\"streams\":[]";
  } else {
    json += ",\"program\":" + std::to_string(program->number) + ",\"streams\":[";
    // Walks the first `streamCount` entries of the program's stream table and puts the comma
    // before each one but the first. The std::string around it is needed because two character
    // pointers cannot be added.
    for (size_t i = 0; i < program->streamCount; ++i) {
      const auto& stream = program->streams[i];
      json += std::string(i ? "," : "") + "{\"pid\":" + std::to_string(stream.pid) +
              ",\"stream_type\":" + std::to_string(stream.type) +
              ",\"type\":" + quoted(avs::streamTypeName(stream.type)) + "}";
    }
    json += "]";
  }
  json += ",\"packets\":" + std::to_string(h.stream.packets);
  json += ",\"packets_lost\":{\"counter_gap\":" + std::to_string(h.counterGapLost) +
          ",\"overrun\":" + std::to_string(h.overrunLost) +
          ",\"write\":" + std::to_string(h.writeLost) +
          ",\"upload\":" + std::to_string(h.uploadLost) + "}";
  json += ",\"continuity_errors\":" + std::to_string(h.stream.continuityErrors);
  json += std::string(",\"encrypted\":") + (recording && h.stream.encryptedNow ? "true" : "false");
  json += ",\"bus_resets\":" + std::to_string(h.busResets) +
          ",\"reconnects\":" + std::to_string(h.reconnects);
  json += ",\"last_error\":";
  // Gives either an object with the reply and its time or null, so a reader can test the one field
  // to see whether a command has failed.
  if (r.lastFailure)
    json += "{\"reply\":" + quoted(r.lastFailure->reply) +
            ",\"time\":" + quoted(isoTime(r.lastFailure->at)) + "}";
  else
    json += "null";
  json += ",\"last_loss\":" + jsonTime(box.lastLoss) +
          ",\"last_continuity_error\":" + jsonTime(box.lastContinuityError);
  json += std::string(",\"low_bit_rate\":") + (box.lowBitRate ? "true" : "false") +
          ",\"recent_losses\":" + (box.recentLosses ? "true" : "false");
  // Kept apart from the figures above under a "totals" object with the same field names, so that
  // both can be read by the same code. These are the numbers the counters in renderMetrics() use.
  const BoxTotals& t = box.totals;
  json += ",\"totals\":{\"bytes\":" + std::to_string(t.bytes) +
          ",\"packets\":" + std::to_string(t.packets) +
          ",\"packets_lost\":{\"counter_gap\":" + std::to_string(t.counterGapLost) +
          ",\"overrun\":" + std::to_string(t.overrunLost) +
          ",\"write\":" + std::to_string(t.writeLost) +
          ",\"upload\":" + std::to_string(t.uploadLost) +
          "},\"continuity_errors\":" + std::to_string(t.continuityErrors) +
          ",\"bus_resets\":" + std::to_string(t.busResets) +
          ",\"reconnects\":" + std::to_string(t.reconnects) + "}";
  json += ",\"recordings\":[";
  // In the order the reading holds them; card() lists the same summaries from the end.
  for (size_t i = 0; i < r.summaries.size(); ++i) json += (i ? "," : "") + quoted(r.summaries[i]);
  return json + "]}";
}

// ---- Metrics ----

// The metric families, each with its HELP and TYPE line once, before its samples.
class Metrics {
 public:
  // Has to be called before the family's samples, and once for each name: the text format allows
  // one HELP and one TYPE line a family. The help text is written as it is, so it must not hold a
  // line end or a backslash.
  void family(const std::string& name, const char* type, const std::string& help) {
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const std::string& name, const std::string& labels, uint64_t value) {
    // `labels` comes ready joined and escaped from label(). With none, the braces are left out,
    // giving a line such as "orvane_uptime_seconds 42".
    text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
  }
  // Moves the text out, so it belongs at the end, after the last sample.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string label(const char* name, std::string_view value) {
  return std::string(name) + "=\"" + labelEscaped(value) + "\"";
}

// One family with a sample per box: `value` of each.
template <typename Value>
void perBox(Metrics& metrics, const StatusSnapshot& snapshot, const std::string& name,
            const char* type, const std::string& help, Value value) {
  // The heading is written even when no box is there, so the family is still declared, just
  // without samples. The result of `value` becomes a uint64_t, which makes room for flags and byte
  // counts alike.
  metrics.family(name, type, help);
  for (const BoxStatus& box : snapshot.boxes)
    metrics.sample(name, label("box", box.reading.name), value(box));
}

// ---- The page ----

const char kStyle[] =
    "body{font-family:sans-serif;margin:0;padding:8px;background:#f4f4f4;color:#222}"
    "h1{font-size:1.3em;margin:4px 0 8px}"
    ".boxes{display:flex;flex-wrap:wrap;gap:8px}"
    ".card{background:#fff;border:2px solid #ccc;border-radius:6px;padding:8px;"
    "flex:1 1 320px;max-width:100%;box-sizing:border-box}"
    ".card.warn{border-color:#c00}"
    ".flag{display:inline-block;background:#c00;color:#fff;font-weight:bold;padding:1px 6px;"
    "margin-right:4px;border-radius:3px}"
    ".state{font-weight:bold}"
    "table{border-collapse:collapse;width:100%}td{padding:1px 4px;vertical-align:top;"
    "word-break:break-all}td:first-child{color:#666;white-space:nowrap;word-break:normal}"
    "svg{width:100%;height:80px;background:#fafafa;border:1px solid #ddd}"
    "pre{white-space:pre-wrap;word-break:break-all;font-size:.8em;background:#fff;padding:6px;"
    "border:1px solid #ddd}"
    "ul{padding-left:18px;font-size:.85em;word-break:break-all}";

// Puts `value` in as markup, unescaped, because the state row passes a span. Callers therefore
// escape whatever comes from outside before handing it over.
std::string row(const char* what, const std::string& value) {
  return std::string("<tr><td>") + what + "</td><td>" + value + "</td></tr>";
}

// Starts with a space so that it can follow a count directly; without a time it adds nothing.
std::string whenText(const std::optional<WallClock::time_point>& at) {
  return at ? " (last " + htmlEscaped(isoTime(*at)) + ")" : "";
}

// The last ten minutes of the bit rate as a polyline, one point a second, the newest at the
// right; scaled to the highest sample.
std::string graph(const BoxStatus& box) {
  // The highest sample sets the scale. It is 0 both for no samples and for nothing but zeros, and
  // the line for y below allows for that.
  const uint32_t top =
      box.samples.empty() ? 0 : *std::max_element(box.samples.begin(), box.samples.end());
  std::string points;
  // Moves a short history to the right: the last sample lands at kGraphSamples - 1, the right edge
  // of the viewBox. This needs at most kGraphSamples samples, as the unsigned difference would
  // otherwise wrap round.
  const size_t offset = kGraphSamples - box.samples.size();
  char point[48];
  for (size_t i = 0; i < box.samples.size(); ++i) {
    // SVG counts y downwards, so the peak is drawn at 5, half of it at 52.5 and zero at 100, which
    // leaves a small margin above the line. With a top of 0 the points lie on the bottom line and
    // nothing is divided by zero.
    const double y = top ? 100.0 - 95.0 * box.samples[i] / top : 100.0;
    std::snprintf(point, sizeof point, "%s%zu,%.1f", i ? " " : "", offset + i, y);
    points += point;
  }
  return "<svg class=\"graph\" viewBox=\"0 0 " + std::to_string(kGraphSamples - 1) +
         " 100\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"bit rate, last ten "
         "minutes\"><polyline fill=\"none\" stroke=\"#07c\" stroke-width=\"1.5\" "
         "vector-effect=\"non-scaling-stroke\" points=\"" +
         points + "\"></polyline></svg><div>peak " + htmlEscaped(avs::bitRateText(top)) + "</div>";
}

std::string card(const BoxStatus& box) {
  const BoxReading& r = box.reading;
  const recording::HealthFigures& h = r.health;
  const bool recording = r.recording != nullptr;
  // Either condition turns the border red. The section also gets a class for each condition, so a
  // box with a low rate has "card low warn".
  const bool warn = box.lowBitRate || box.recentLosses;
  std::string html = std::string("<section class=\"card") + (box.lowBitRate ? " low" : "") +
                     (box.recentLosses ? " losses" : "") + (warn ? " warn" : "") + "\">";
  html += "<h2>" + htmlEscaped(r.name) + "</h2><div class=\"flags\">";
  if (box.lowBitRate) html += "<span class=\"flag\">LOW BIT RATE</span>";
  if (box.recentLosses) html += "<span class=\"flag\">LOSSES</span>";
  html += "</div><table>";
  // The span is what the style sheet makes bold; the state inside it is escaped before it is
  // wrapped.
  html += row("State", "<span class=\"state\">" + htmlEscaped(r.state) + "</span>");
  html += row("GUID", htmlEscaped(hexGuid(r.guid)));
  html += row("Channel", r.channel.empty() ? "-" : htmlEscaped(r.channel));
  html +=
      row(r.upload ? "Upload" : "File", r.destination.empty() ? "-" : htmlEscaped(r.destination));
  html += row("Bytes", std::to_string(r.destinationBytes));
  html += row("Bit rate", htmlEscaped(avs::bitRateText(box.bitRate)) + " now, " +
                              htmlEscaped(avs::bitRateText(box.bitRateMinute)) +
                              " over the last minute");
  // What the stream holds is told only while recording. Otherwise a dash stands there, so that
  // figures left from an earlier recording do not look current.
  html += row("Stream", recording ? htmlEscaped(avs::programText(h.stream)) +
                                        (h.stream.encryptedNow ? ", encrypted" : ", clear")
                                  : "-");
  // The count comes from the health figures, the time from the box's own status, and whenText()
  // leaves the time out if there has been no loss.
  html += row("Lost packets", htmlEscaped(recording::lossText(h)) + whenText(box.lastLoss));
  html += row("Continuity errors",
              std::to_string(h.stream.continuityErrors) + whenText(box.lastContinuityError));
  html += row("Bus resets",
              std::to_string(h.busResets) + ", reconnects " + std::to_string(h.reconnects));
  html += row("Last error", r.lastFailure ? htmlEscaped(r.lastFailure->reply) + " (" +
                                                htmlEscaped(isoTime(r.lastFailure->at)) + ")"
                                          : "-");
  html += "</table>" + graph(box);
  if (!r.summaries.empty()) {
    html += "<h3>Last recordings</h3><ul>";
    // Goes from the end of the list to its start, the reverse of the order in the JSON.
    for (auto it = r.summaries.rbegin(); it != r.summaries.rend(); ++it)
      html += "<li>" + htmlEscaped(*it) + "</li>";
    html += "</ul>";
  }
  return html + "</section>";
}

}  // namespace

std::string jsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escapeByte = [&out](unsigned char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", byte);
    out += hex;
  };
  eachCharacter(
      text,
      [&](std::string_view sequence) {
        // Looking at the first byte is enough: what needs escaping is a single byte below 0x80,
        // while a longer sequence starts at 0xC2 or above and so falls through to be copied whole.
        const auto c = static_cast<unsigned char>(sequence[0]);
        if (c == '"') {
          out += "\\\"";
        } else if (c == '\\') {
          out += "\\\\";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
          // JSON demands the escape for characters below 0x20; DEL gets the same treatment here.
          escapeByte(c);
        } else {
          out += sequence;
        }
      },
      escapeByte);
  return out;
}

// Backslash, double quote and line end are the three characters the metrics text format has
// escapes for; other valid characters pass unchanged. A byte that is not UTF-8 becomes U+FFFD,
// because the format has no notation for a raw byte. An unescaped line end would split the sample
// in two.
std::string labelEscaped(std::string_view text) {
  std::string out;
  eachCharacter(
      text,
      [&](std::string_view sequence) {
        if (sequence[0] == '\\')
          out += "\\\\";
        else if (sequence[0] == '"')
          out += "\\\"";
        else if (sequence[0] == '\n')
          out += "\\n";
        else
          out += sequence;
      },
      [&](unsigned char) { out += kReplacement; });
  return out;
}

// Both kinds of quote are replaced as well as the markup characters, so the result fits into a
// quoted attribute as well as into text. It goes through the text once, so the & of an entity it
// has just written is not escaped again. Text that is already escaped must not be passed in, or it
// would show its entities.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  eachCharacter(
      text,
      [&](std::string_view sequence) {
        const auto c = static_cast<unsigned char>(sequence[0]);
        if (c == '&')
          out += "&amp;";
        else if (c == '<')
          out += "&lt;";
        else if (c == '>')
          out += "&gt;";
        else if (c == '"')
          out += "&quot;";
        else if (c == '\'')
          out += "&#39;";
        else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
          return;
        else
          out += sequence;
      },
      [&](unsigned char) { out += kReplacement; });
  return out;
}

std::string isoTime(WallClock::time_point at) {
  // Cut to whole seconds and broken down as UTC, which the Z at the end claims. gmtime_r fills a
  // local structure, where gmtime would share one between threads. The text takes 20 characters
  // and the terminating zero.
  const time_t seconds = WallClock::to_time_t(at);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string renderJson(const StatusSnapshot& snapshot) {
  std::string json = "{\"daemon\":{\"version\":" + quoted(snapshot.version) +
                     ",\"time\":" + quoted(isoTime(snapshot.at)) +
                     ",\"uptime_seconds\":" + std::to_string(snapshot.uptimeSeconds) +
                     ",\"connections_open\":" + std::to_string(snapshot.connections) +
                     ",\"commands\":{";
  // The verbs become the names of an object, so they go through quoted() like any other text.
  for (size_t i = 0; i < snapshot.commandCounts.size(); ++i)
    json += (i ? "," : "") + quoted(snapshot.commandCounts[i].first) + ":" +
            std::to_string(snapshot.commandCounts[i].second);
  // The first brace closes "commands", the second "daemon".
  json += "}},\"boxes\":[";
  for (size_t i = 0; i < snapshot.boxes.size(); ++i)
    json += (i ? "," : "") + boxJson(snapshot.boxes[i]);
  return json + "]}\n";
}

std::string renderMetrics(const StatusSnapshot& snapshot) {
  // Goes family by family and loops over the boxes within each, because the format wants the lines
  // of a family together. Looping over the boxes outside would scatter them and repeat the
  // headings.
  Metrics m;
  // The version is text and a sample's value a number, so it is carried as a label on a constant
  // 1.
  m.family("orvane_build_info", "gauge", "The daemon's version, as a label; always 1.");
  m.sample("orvane_build_info", label("version", snapshot.version), 1);
  m.family("orvane_uptime_seconds", "gauge", "Seconds since the daemon started.");
  m.sample("orvane_uptime_seconds", "", static_cast<uint64_t>(snapshot.uptimeSeconds));
  m.family("orvane_connections_open", "gauge", "Command connections open.");
  m.sample("orvane_connections_open", "", snapshot.connections);
  m.family("orvane_commands_total", "counter",
           "Command lines received, by their first word (\"other\" for any word not known).");
  for (const auto& [verb, count] : snapshot.commandCounts)
    m.sample("orvane_commands_total", label("verb", verb), count);

  m.family("orvane_box_info", "gauge", "Each box offered, with its GUID; always 1.");
  for (const BoxStatus& box : snapshot.boxes)
    m.sample("orvane_box_info",
             label("box", box.reading.name) + "," + label("guid", hexGuid(box.reading.guid)), 1);
  m.family("orvane_box_state", "gauge", "1 for the state each box is in, 0 for the others.");
  // Writes a line for each known state of a box, not just the current one, so a state that has
  // been left is seen to drop to 0 instead of its series ending.
  for (const BoxStatus& box : snapshot.boxes)
    for (const char* state : kBoxStates)
      m.sample("orvane_box_state", label("box", box.reading.name) + "," + label("state", state),
               box.reading.state == state ? 1 : 0);
  perBox(m, snapshot, "orvane_box_recording", "gauge",
         "1 while the box records (into a file or an upload), else 0.",
         [](const BoxStatus& b) { return b.reading.recording != nullptr ? 1u : 0u; });
  perBox(m, snapshot, "orvane_box_bitrate_bits_per_second", "gauge",
         "The stream's bit rate over the last seconds.",
         [](const BoxStatus& b) { return b.bitRate; });
  perBox(m, snapshot, "orvane_box_bitrate_last_minute_bits_per_second", "gauge",
         "The stream's mean bit rate over the last minute.",
         [](const BoxStatus& b) { return b.bitRateMinute; });
  perBox(m, snapshot, "orvane_box_destination_bytes", "gauge",
         "Bytes in the file or upload being written now.",
         [](const BoxStatus& b) { return static_cast<uint64_t>(b.reading.destinationBytes); });
  perBox(m, snapshot, "orvane_box_recorded_bytes_total", "counter",
         "Bytes recorded since the daemon started.",
         [](const BoxStatus& b) { return b.totals.bytes; });
  perBox(m, snapshot, "orvane_box_packets_total", "counter",
         "Transport stream packets received since the daemon started.",
         [](const BoxStatus& b) { return b.totals.packets; });
  m.family("orvane_box_packets_lost_total", "counter",
           "Packets lost since the daemon started, by cause.");
  // Written out instead of using perBox(), as each box has four samples here, one a cause. `name`
  // ends in a comma, ready for the second label.
  for (const BoxStatus& box : snapshot.boxes) {
    const std::string name = label("box", box.reading.name) + ",";
    m.sample("orvane_box_packets_lost_total", name + label("cause", "counter_gap"),
             box.totals.counterGapLost);
    m.sample("orvane_box_packets_lost_total", name + label("cause", "overrun"),
             box.totals.overrunLost);
    m.sample("orvane_box_packets_lost_total", name + label("cause", "write"), box.totals.writeLost);
    m.sample("orvane_box_packets_lost_total", name + label("cause", "upload"),
             box.totals.uploadLost);
  }
  perBox(m, snapshot, "orvane_box_continuity_errors_total", "counter",
         "Continuity errors since the daemon started.",
         [](const BoxStatus& b) { return b.totals.continuityErrors; });
  perBox(m, snapshot, "orvane_box_bus_resets_total", "counter",
         "Bus resets seen while recording, since the daemon started.",
         [](const BoxStatus& b) { return b.totals.busResets; });
  perBox(m, snapshot, "orvane_box_reconnects_total", "counter",
         "Reconnects of the box's stream, since the daemon started.",
         [](const BoxStatus& b) { return b.totals.reconnects; });
  // Asks for a running recording as well, as the JSON does, so the flag does not stay at 1 from a
  // recording that has ended.
  perBox(m, snapshot, "orvane_box_encrypted", "gauge",
         "1 while the stream being recorded comes encrypted, else 0.", [](const BoxStatus& b) {
           return b.reading.recording != nullptr && b.reading.health.stream.encryptedNow ? 1u : 0u;
         });
  perBox(m, snapshot, "orvane_box_low_bit_rate", "gauge",
         "1 while the bit rate has been below a third of its one-hour median for a minute.",
         [](const BoxStatus& b) { return b.lowBitRate ? 1u : 0u; });
  perBox(m, snapshot, "orvane_box_recent_losses", "gauge",
         "1 when the box lost packets in the last ten minutes.",
         [](const BoxStatus& b) { return b.recentLosses ? 1u : 0u; });
  m.family("orvane_box_last_error_timestamp_seconds", "gauge",
           "When a command of the box last failed (Unix time); only once one has.");
  // A box without a failure gets no line, since a 0 would read as a failure in 1970.
  for (const BoxStatus& box : snapshot.boxes)
    if (box.reading.lastFailure)
      m.sample("orvane_box_last_error_timestamp_seconds", label("box", box.reading.name),
               static_cast<uint64_t>(WallClock::to_time_t(box.reading.lastFailure->at)));
  return m.take();
}

std::string renderPage(const StatusSnapshot& snapshot, const std::vector<std::string>& logLines) {
  // The page reloads itself every five seconds through the refresh tag, so it needs no script, and
  // with its style and graphs inline it loads nothing further.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"refresh\" content=\"5\"><title>Encoder status</title><style>";
  html += kStyle;
  html += "</style></head><body><h1>Encoder status</h1><p class=\"daemon\">Version " +
          htmlEscaped(snapshot.version) + ", up " + std::to_string(snapshot.uptimeSeconds) +
          " s, " + std::to_string(snapshot.connections) + " connections open, at " +
          htmlEscaped(isoTime(snapshot.at)) + "</p><div class=\"boxes\">";
  if (snapshot.boxes.empty()) html += "<p>No box is offered.</p>";
  // card() escapes its own texts, so its result is added as it stands.
  for (const BoxStatus& box : snapshot.boxes) html += card(box);
  html += "</div><h2>Log</h2><pre class=\"log\">";
  // The lines come without their line ends, so one is added to each, and the pre element keeps it.
  // Escaping matters here because the log repeats text that clients have sent.
  for (const std::string& line : logLines) html += htmlEscaped(line) + "\n";
  return html + "</pre></body></html>\n";
}

}  // namespace app
