// Peer text as it may be written to the log: every byte that is not printable ASCII escaped, so
// that a peer can never begin a log line of its own or send the terminal a control sequence, and
// cut at a limit, so that one peer cannot flood the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loop {

// How much of one block or name of a peer's text is shown at most.
constexpr size_t kLogTextLimit = 1024;

// `text` with CR, LF and NUL shown as \r, \n and \0, a backslash as \\, and every other byte
// outside printable ASCII (0x20-0x7e) as \xNN. At most the first `limit` bytes of `text` are
// shown; the rest is summed up as "... (N more bytes not shown)".
std::string printable(std::string_view text, size_t limit = kLogTextLimit);

}  // namespace loop
