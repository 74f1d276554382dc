// The status page's three forms, rendered from a snapshot on the HTTP thread: the JSON, the
// metrics in Prometheus's text format (version 0.0.4), and one HTML page that needs nothing but
// itself (inline CSS, an inline SVG graph drawn here, no script).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/status_history.h"
#include "app/status_snapshot.h"

namespace app {

// `text` as the inside of a JSON string: quotes, backslashes and control bytes escaped, valid
// UTF-8 kept as it is, and every byte that is not part of valid UTF-8 written as \u00XX (the
// byte read as Latin-1), so that a file name's odd bytes still show which they were.
std::string jsonEscaped(std::string_view text);
// `text` as a Prometheus label value: backslash, quote and line feed escaped, and bytes that
// are not valid UTF-8 replaced by U+FFFD (the format asks for UTF-8).
std::string labelEscaped(std::string_view text);
// `text` for HTML text or a quoted attribute: & < > " ' escaped, control bytes but tab and line
// feed dropped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string htmlEscaped(std::string_view text);
// A time as ISO 8601 in UTC, to the second: "2026-12-18T22:48:15Z".
std::string isoTime(WallClock::time_point at);

std::string renderJson(const StatusSnapshot& snapshot);
std::string renderMetrics(const StatusSnapshot& snapshot);
// The page, with `logLines` (the daemon's last lines of output) at its foot.
std::string renderPage(const StatusSnapshot& snapshot, const std::vector<std::string>& logLines);

}  // namespace app
