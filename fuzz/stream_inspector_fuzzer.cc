// Fuzzes the stream inspector with batches of hostile bytes.
//
// The input is a sequence of batches, each a 3-byte head and then its bytes:
//   head[0]: bits 3-0 the batch's `sy`; bit 4 reset() before it; bits 7-5 how far the clock
//            moves before it (kSteps, one of them backwards);
//   head[1]: whole packets in the batch; head[2] % 188: bytes of a partial packet after them.
// A batch takes what is left of the input when it asks for more.
//
// Checked after every batch: the report's counts stay within the packets given (the packet and
// EMI counts and those without sync exactly as the fuzzer counts them), the lists within their
// bounds, presentProgram() is a listed program that is present, and the bit rate is no more
// than every byte given within one second. reset() leaves a report equal to a fresh one.
// A failed check aborts, so that the replay of a seed fails too.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/avs/stream_inspector.h"

namespace {

using avs::StreamInspector;
using std::chrono::milliseconds;

constexpr size_t kPacketSize = 188;
constexpr milliseconds kSteps[8] = {milliseconds(0),    milliseconds(1),    milliseconds(40),
                                    milliseconds(250),  milliseconds(999),  milliseconds(1000),
                                    milliseconds(7000), milliseconds(-1500)};

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "stream_inspector_fuzzer: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) failed(what);
}

// What the fuzzer counted itself since the last reset.
struct Given {
  uint64_t packets = 0, bytes = 0, withoutSync = 0, encrypted = 0;
};

void checkReport(const StreamInspector::Report& r, const Given& given, uint8_t sy) {
  check(r.packets == given.packets, "packets differ from those given");
  check(r.withoutSync == given.withoutSync, "packets without sync miscounted");
  check(r.encryptedPackets == given.encrypted, "packets with EMI miscounted");
  for (uint64_t count :
       {r.nullPackets, r.transportErrors, r.scrambledPackets, r.continuityErrors, r.pcrPackets})
    check(count <= r.packets, "a count exceeds the packets given");
  check(r.withoutSync + r.nullPackets <= r.packets, "null packets among those without sync");
  check(r.lastSy == sy, "lastSy is not the last batch's");
  check(!(sy & 0x0C) || r.encryptedNow, "EMI set but not encrypted now");
  check(r.programCount <= StreamInspector::kMaxPrograms, "too many programs");
  check(r.programCount <= r.programsNamed, "more programs followed than named");
  check(r.programCount == 0 || r.patSeen, "programs without a PAT");
  for (size_t i = 0; i < r.programCount; ++i) {
    const StreamInspector::Program& p = r.programs[i];
    check(p.number != 0, "program 0 followed");
    check(p.streamCount <= StreamInspector::kMaxStreams, "too many streams");
    check(p.pmtSeen || p.streamCount == 0, "streams without a PMT");
    for (size_t s = 0; s < p.streamCount; ++s)
      check(p.streams[s].packets <= r.packets, "a stream has more packets than given");
  }
  const StreamInspector::Program* present = r.presentProgram();
  if (present) {
    check(present >= r.programs.data() && present < r.programs.data() + r.programCount,
          "the present program is not listed");
    check(present->present(), "the present program is not present");
  }
  check(r.bitsPerSecond <= given.bytes * 8, "bit rate above every byte in a second");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const StreamInspector::Report fresh = StreamInspector().report();
  static StreamInspector* inspector = new StreamInspector;  // one, as a stream keeps it
  inspector->reset();
  check(inspector->report() == fresh, "reset() leaves something behind");

  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  Given given;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t flags = data[at], packets = data[at + 1], partial = data[at + 2] % kPacketSize;
    at += 3;
    const uint8_t sy = flags & 0x0F;
    if (flags & 0x10) {
      inspector->reset();
      check(inspector->report() == fresh, "reset() leaves something behind");
      given = Given();
    }
    now += kSteps[flags >> 5];
    const size_t length = std::min(size - at, size_t{packets} * kPacketSize + partial);
    const std::span<const uint8_t> batch(data + at, length);
    at += length;

    const size_t whole = length / kPacketSize;
    given.packets += whole;
    given.bytes += whole * kPacketSize;
    for (size_t k = 0; k < whole; ++k) given.withoutSync += batch[k * kPacketSize] != 0x47;
    if (sy & 0x0C) given.encrypted += whole;
    inspector->inspect(batch, sy, now);
    checkReport(inspector->report(), given, sy);
  }
  inspector->reset();
  check(inspector->report() == fresh, "reset() leaves something behind");
  return 0;
}
