#include "platform/avs/stream_inspector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

// Every allocation of this test program is counted, so that a test can tell that inspect()
// made none. (Out of line, so that the compiler does not pair a `new` it sees with the `free`.)
namespace {
std::atomic<uint64_t> allocations{0};
[[gnu::noinline]] void* allocate(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace avs {
namespace {

using Bytes = std::vector<uint8_t>;
using Report = StreamInspector::Report;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kTs = 188;
constexpr uint16_t kPmt = 0x0200, kVideo = 0x0210, kAudio = 0x0211;

uint32_t mpegCrc(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : data) {
    crc ^= uint32_t{byte} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// A long-form section: header, `body`, CRC. `length` overrides section_length.
struct SectionSpec {
  uint8_t tableId = 0x00;
  uint16_t extension = 1;  // transport_stream_id or program_number
  uint8_t version = 0;
  bool currentNext = true;
  uint8_t number = 0, last = 0;
  Bytes body{};
  std::optional<uint16_t> length{};
  bool syntax = true;
};
Bytes section(const SectionSpec& spec) {
  const uint16_t length = spec.length.value_or(static_cast<uint16_t>(5 + spec.body.size() + 4));
  Bytes s = {spec.tableId,
             static_cast<uint8_t>((spec.syntax ? 0xB0 : 0x30) | (length >> 8 & 0x0F)),
             static_cast<uint8_t>(length),
             static_cast<uint8_t>(spec.extension >> 8),
             static_cast<uint8_t>(spec.extension),
             static_cast<uint8_t>(0xC0 | (spec.version & 0x1F) << 1 | spec.currentNext),
             spec.number,
             spec.last};
  s.insert(s.end(), spec.body.begin(), spec.body.end());
  const uint32_t crc = mpegCrc(s);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(crc >> shift));
  return s;
}

struct Entry {
  uint16_t number, pid;
};
Bytes patBody(const std::vector<Entry>& programs) {
  Bytes body;
  for (const Entry& p : programs)
    body.insert(body.end(), {static_cast<uint8_t>(p.number >> 8), static_cast<uint8_t>(p.number),
                             static_cast<uint8_t>(0xE0 | p.pid >> 8), static_cast<uint8_t>(p.pid)});
  return body;
}
Bytes pat(const std::vector<Entry>& programs, uint8_t version = 0) {
  return section({.tableId = 0x00, .version = version, .body = patBody(programs)});
}

struct Es {
  uint8_t type;
  uint16_t pid;
  uint16_t descriptorBytes = 0;
};
Bytes pmt(uint16_t program, uint16_t pcrPid, const std::vector<Es>& streams, uint8_t version = 0) {
  Bytes body = {static_cast<uint8_t>(0xE0 | pcrPid >> 8), static_cast<uint8_t>(pcrPid), 0xF0, 0};
  for (const Es& es : streams) {
    body.insert(body.end(),
                {es.type, static_cast<uint8_t>(0xE0 | es.pid >> 8), static_cast<uint8_t>(es.pid),
                 static_cast<uint8_t>(0xF0 | es.descriptorBytes >> 8),
                 static_cast<uint8_t>(es.descriptorBytes)});
    body.insert(body.end(), es.descriptorBytes, 0x05);
  }
  return section({.tableId = 0x02, .extension = program, .version = version, .body = body});
}

// One TS packet. `counter` -1: the next of its PID in the Stream it is added to.
struct Packet {
  uint16_t pid = kVideo;
  int counter = -1;
  bool unitStart = false;
  uint8_t scrambling = 0;
  bool transportError = false;
  uint8_t adaptationControl = 1;  // 01 payload, 10 adaptation field, 11 both, 00 reserved
  Bytes adaptation{};             // after its length byte; the length is its size
  std::optional<uint8_t> adaptationLength{};
  Bytes payload{};  // stuffed with 0xFF to the end of the packet
};

// Packets of chosen PIDs back to back, the continuity counters running per PID.
class Stream {
 public:
  Stream& add(Packet p) {
    uint8_t& next = next_[p.pid];
    if (p.counter < 0) {
      p.counter = next;
      if (p.adaptationControl & 1) next = (next + 1) & 0x0F;
    } else {
      next = (p.counter + 1) & 0x0F;
    }
    Bytes packet(kTs, 0xFF);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(p.transportError << 7 | p.unitStart << 6 | p.pid >> 8);
    packet[2] = static_cast<uint8_t>(p.pid);
    packet[3] = static_cast<uint8_t>(p.scrambling << 6 | p.adaptationControl << 4 | p.counter);
    size_t at = 4;
    if (p.adaptationControl & 2) {
      packet[at++] = p.adaptationLength.value_or(static_cast<uint8_t>(p.adaptation.size()));
      std::copy(p.adaptation.begin(), p.adaptation.end(), packet.begin() + at);
      at += p.adaptation.size();
    }
    EXPECT_LE(at + p.payload.size(), kTs) << "the fixture's packet overflows";
    std::copy(p.payload.begin(), p.payload.end(), packet.begin() + at);
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    return *this;
  }
  // Sections carried on `pid` as a multiplexer packs them: back to back, a packet with a start
  // in it has payload_unit_start_indicator and a pointer_field to its first start.
  Stream& sections(uint16_t pid, const std::vector<Bytes>& sections) {
    Bytes all;
    std::vector<size_t> starts;
    for (const Bytes& s : sections)
      starts.push_back(all.size()), all.insert(all.end(), s.begin(), s.end());
    size_t position = 0;
    while (position < all.size()) {
      Packet p{.pid = pid};
      auto start = std::lower_bound(starts.begin(), starts.end(), position);
      if (start != starts.end() && *start < position + 183) {
        const size_t take = std::min<size_t>(183, all.size() - position);
        p.unitStart = true;
        p.payload.push_back(static_cast<uint8_t>(*start - position));
        p.payload.insert(p.payload.end(), all.begin() + position, all.begin() + position + take);
        position += take;
      } else {
        // No start in it: the packet ends before the next section's start.
        const size_t limit = start != starts.end() ? *start : all.size();
        const size_t take = std::min<size_t>(184, limit - position);
        p.payload.assign(all.begin() + position, all.begin() + position + take);
        position += take;
      }
      add(p);
    }
    return *this;
  }
  Stream& section(uint16_t pid, const Bytes& s) { return sections(pid, {s}); }
  Stream& raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  // The bytes added since the last take(), to be inspected as the next batch.
  Bytes take() {
    Bytes batch(bytes_.begin() + static_cast<ptrdiff_t>(taken_), bytes_.end());
    taken_ = bytes_.size();
    return batch;
  }
  size_t packets() const { return bytes_.size() / kTs; }

 private:
  Bytes bytes_;
  size_t taken_ = 0;
  std::map<uint16_t, uint8_t> next_;
};

// The tables of one program: PMT on kPmt, video on kVideo (also the PCR PID), audio on kAudio.
Stream& tables(Stream& s) {
  return s.section(0, pat({{1, kPmt}}))
      .section(kPmt, pmt(1, kVideo, {{0x02, kVideo}, {0x81, kAudio}}));
}

Bytes synthetic(uint64_t first, uint64_t count, bool scrambled = false) {
  Bytes bytes(count * kTs);
  for (uint64_t i = 0; i < count; ++i) {
    vbox::syntheticPacket(first + i, 5, bytes.data() + i * kTs);
    if (scrambled) vbox::scramblePacket(bytes.data() + i * kTs);
  }
  return bytes;
}

steady_clock::time_point at(milliseconds offset) { return steady_clock::time_point() + offset; }

Report inspected(const Bytes& bytes, uint8_t sy = 0) {
  StreamInspector inspector;
  inspector.inspect(bytes, sy, at(milliseconds(0)));
  return inspector.report();
}

TEST(StreamInspector, SyntheticStreamIsOneProgramWithoutErrors) {
  const uint64_t count = 3 * vbox::kTablePeriod + 10;
  Bytes bytes = synthetic(0, count);
  StreamInspector inspector;
  // Batches of odd sizes, the last with a partial packet that is not looked at.
  size_t offset = 0;
  for (size_t batch : {1, 7, 64, 100}) {
    const size_t length = std::min(batch * kTs, bytes.size() - offset);
    inspector.inspect(std::span(bytes).subspan(offset, length), 0, at(milliseconds(offset)));
    offset += length;
  }
  inspector.inspect(std::span(bytes).subspan(offset, bytes.size() - offset - 100), 0,
                    at(milliseconds(offset)));
  Report r = inspector.report();
  EXPECT_EQ(r.packets, count - 1);
  EXPECT_TRUE(r.patSeen);
  EXPECT_EQ(r.programsNamed, 1);
  ASSERT_EQ(r.programCount, 1);
  const StreamInspector::Program* program = r.presentProgram();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program, &r.programs[0]);
  EXPECT_EQ(program->number, vbox::kProgramNumber);
  EXPECT_EQ(program->pmtPid, vbox::kPmtPid);
  EXPECT_TRUE(program->pmtSeen);
  EXPECT_EQ(program->pcrPid, vbox::kDataPid);
  ASSERT_EQ(program->streamCount, 1);
  EXPECT_EQ(program->streams[0].pid, vbox::kDataPid);
  EXPECT_EQ(program->streams[0].type, 0x06);
  // 4 tables (PAT and PMT at 0, 64, 128, 192) in the first 201 packets.
  const uint64_t data = count - 1 - 8;
  EXPECT_EQ(program->streams[0].packets, data);
  EXPECT_EQ(r.pcrPackets, data);
  EXPECT_EQ(r.continuityErrors, 0u);
  EXPECT_EQ(r.withoutSync + r.nullPackets + r.transportErrors + r.scrambledPackets, 0u);
  EXPECT_EQ(r.encryptedPackets, 0u);
  EXPECT_FALSE(r.encryptedNow);
}

TEST(StreamInspector, NullPacketsAloneAreNoProgram) {
  Bytes bytes(50 * kTs);
  // Their counters jump: null packets are never checked.
  for (size_t i = 0; i < 50; ++i) vbox::nullPacket(i * 7, bytes.data() + i * kTs);
  Report r = inspected(bytes);
  EXPECT_EQ(r.packets, 50u);
  EXPECT_EQ(r.nullPackets, 50u);
  EXPECT_EQ(r.continuityErrors, 0u);
  EXPECT_FALSE(r.patSeen);
  EXPECT_EQ(r.programCount, 0);
  EXPECT_EQ(r.presentProgram(), nullptr);
}

TEST(StreamInspector, TablesWithoutItsStreamsAreNoProgramPresent) {
  Stream s;
  tables(s).add({.pid = 0x0333, .payload = {1, 2}});  // a PID the PMT does not name
  Report r = inspected(s.bytes());
  ASSERT_EQ(r.programCount, 1);
  EXPECT_TRUE(r.programs[0].pmtSeen);
  EXPECT_EQ(r.programs[0].streamCount, 2);
  EXPECT_FALSE(r.programs[0].present());
  EXPECT_EQ(r.presentProgram(), nullptr);

  // Of two programs, the one whose stream arrives is the one present.
  Stream two;
  two.section(0, pat({{1, kPmt}, {2, 0x0300}}))
      .section(kPmt, pmt(1, kVideo, {{0x02, kVideo}}))
      .section(0x0300, pmt(2, 0x0310, {{0x1B, 0x0310}, {0x81, 0x0311}}))
      .add({.pid = 0x0311});
  r = inspected(two.bytes());
  ASSERT_NE(r.presentProgram(), nullptr);
  EXPECT_EQ(r.presentProgram()->number, 2);
  EXPECT_EQ(r.presentProgram()->streams[1].packets, 1u);
  EXPECT_EQ(r.presentProgram()->streams[0].packets, 0u);
}

// Encryption as the EMI of `sy` and the scrambling of the programs' packets tell it.
TEST(StreamInspector, EncryptionFromEmiAndScrambling) {
  struct Case {
    const char* name;
    uint8_t sy;
    bool scrambled;
    bool encryptedNow;
  };
  for (const Case& c :
       {Case{"clear", 0x00, false, false}, Case{"odd key bit only", 0x02, false, false},
        Case{"EMI copy-never", vbox::kProtectedSy, false, true},
        Case{"EMI copy-once", 0x08, false, true}, Case{"scrambled, no EMI", 0x00, true, true},
        Case{"scrambled with EMI", vbox::kProtectedSy, true, true}}) {
    SCOPED_TRACE(c.name);
    const uint64_t count = 2 * vbox::kTablePeriod;
    Report r = inspected(synthetic(0, count, c.scrambled), c.sy);
    EXPECT_EQ(r.encryptedNow, c.encryptedNow);
    EXPECT_EQ(r.encryptedPackets, (c.sy & 0x0C) ? count : 0);
    // The PAT and PMT stay readable: the data PID is the program's, its packets scrambled.
    EXPECT_EQ(r.scrambledPackets, c.scrambled ? count - 4 : 0);
    EXPECT_EQ(r.lastSy, c.sy);
    ASSERT_NE(r.presentProgram(), nullptr);
    EXPECT_EQ(r.continuityErrors, 0u);
  }
}

TEST(StreamInspector, EncryptedNowFollowsTheLastBatch) {
  StreamInspector inspector;
  Bytes tablesAndData = synthetic(0, 10), scrambled = synthetic(10, 10, true),
        clear = synthetic(20, 10);
  inspector.inspect(tablesAndData, 0, at(milliseconds(0)));
  EXPECT_FALSE(inspector.report().encryptedNow);
  inspector.inspect(scrambled, 0, at(milliseconds(1)));
  EXPECT_TRUE(inspector.report().encryptedNow);
  inspector.inspect(clear, 0, at(milliseconds(2)));
  EXPECT_FALSE(inspector.report().encryptedNow);
  inspector.inspect(clear, vbox::kProtectedSy, at(milliseconds(3)));
  EXPECT_TRUE(inspector.report().encryptedNow);
  inspector.inspect(clear, 0, at(milliseconds(4)));
  Report r = inspector.report();
  EXPECT_FALSE(r.encryptedNow);
  EXPECT_EQ(r.encryptedPackets, 10u);
  EXPECT_EQ(r.scrambledPackets, 10u);
}

TEST(StreamInspector, EmiCountsBytesThatAreNotTransportStream) {
  Bytes noise(20 * kTs);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t i = 0; i < 20; ++i) noise[i * kTs] = static_cast<uint8_t>(0x48 + i);
  Report r = inspected(noise, vbox::kProtectedSy);
  EXPECT_EQ(r.packets, 20u);
  EXPECT_EQ(r.encryptedPackets, 20u);
  EXPECT_TRUE(r.encryptedNow);
  EXPECT_EQ(r.withoutSync, 20u);
  // Nothing else is read of them.
  EXPECT_EQ(r.nullPackets + r.continuityErrors + r.pcrPackets + r.transportErrors, 0u);
  EXPECT_FALSE(r.patSeen);
}

// Whatever comes before them, packets without sync are counted as such and nothing else.
TEST(StreamInspector, PacketsWithoutSync) {
  const Bytes zeros(kTs, 0x00), ones(kTs, 0xFF);
  Bytes null(kTs);
  vbox::nullPacket(0, null.data());
  Stream s;
  s.raw(zeros).raw(ones);
  tables(s).raw(zeros).add({.pid = kVideo}).raw(zeros).add({.pid = kVideo}).raw(null).raw(zeros);
  const Report r = inspected(s.bytes());
  EXPECT_EQ(r.withoutSync, 5u);
  EXPECT_EQ(r.nullPackets, 1u);
  EXPECT_EQ(r.continuityErrors, 0u);
  EXPECT_EQ(r.programs[0].streams[0].packets, 2u);
}

TEST(StreamInspector, ScramblingCountsOnlyTheProgramsPids) {
  Stream s;
  s.add({.pid = kVideo, .scrambling = 2});  // before the PMT names it
  tables(s)
      .add({.pid = kVideo, .scrambling = 2})
      .add({.pid = kAudio, .scrambling = 3})
      .add({.pid = kPmt, .scrambling = 2})
      .add({.pid = 0x0400, .scrambling = 2})  // no program's
      .add({.pid = kVideo, .scrambling = 1})  // 01 is reserved, counted as scrambled too
      .add({.pid = kVideo, .scrambling = 2, .adaptationControl = 0});  // not read
  Report r = inspected(s.bytes());
  EXPECT_EQ(r.scrambledPackets, 4u);
  EXPECT_TRUE(r.encryptedNow);

  Stream other;
  tables(other).add({.pid = 0x0400, .scrambling = 2});
  r = inspected(other.bytes());
  EXPECT_EQ(r.scrambledPackets, 0u);
  EXPECT_FALSE(r.encryptedNow);
}

// The continuity counters of one PID's packets, and what they count as.
TEST(StreamInspector, ContinuityCounters) {
  struct Step {
    int counter;
    uint8_t adaptationControl = 1;
    bool discontinuity = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t errors;
  };
  const std::vector<Case> cases = {
      {"in order, wrapping", {{14}, {15}, {0}, {1}}, 0},
      {"the first packet sets the counter", {{9}, {10}}, 0},
      {"one duplicate", {{0}, {1}, {1}, {2}}, 0},
      {"a duplicate of each packet", {{0}, {0}, {1}, {1}, {2}, {2}}, 0},
      {"the same counter three times", {{0}, {1}, {1}, {1}, {2}}, 1},
      {"a lost packet", {{0}, {2}, {3}}, 1},
      {"back by one, then on from there", {{5}, {4}, {5}}, 1},
      {"a jump announced", {{0}, {9, 3, true}, {10}}, 0},
      {"a jump announced by a packet without payload", {{0}, {9, 2, true}, {9}}, 1},
      {"adaptation-only packets keep the counter", {{0}, {0, 2}, {7, 2}, {1}}, 0},
      {"reserved adaptation_field_control is not read", {{0}, {6, 0}, {3, 0}, {1}}, 0},
      {"payload after an adaptation field counts", {{0}, {1, 3}, {3, 3}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    for (const Step& step : c.steps) {
      Packet p{.pid = 0x0123, .counter = step.counter, .adaptationControl = step.adaptationControl};
      if (step.adaptationControl & 2)
        p.adaptation = {static_cast<uint8_t>(step.discontinuity ? 0x80 : 0)};
      s.add(p);
    }
    Report r = inspected(s.bytes());
    EXPECT_EQ(r.continuityErrors, c.errors);
    EXPECT_EQ(r.packets, c.steps.size());
  }
}

TEST(StreamInspector, ContinuityIsKeptPerPid) {
  Stream s;
  // Two PIDs interleaved, each in order; then one loses a packet.
  for (int i = 0; i < 40; ++i) s.add({.pid = 0x0101}).add({.pid = 0x0102});
  s.add({.pid = 0x0101, .counter = 3});
  Report r = inspected(s.bytes());
  EXPECT_EQ(r.continuityErrors, 1u);
  // Across batches the counters carry on.
  StreamInspector inspector;
  const Bytes& bytes = s.bytes();
  for (size_t offset = 0; offset < bytes.size(); offset += 3 * kTs)
    inspector.inspect(std::span(bytes).subspan(offset, std::min(3 * kTs, bytes.size() - offset)), 0,
                      at(milliseconds(0)));
  EXPECT_EQ(inspector.report().continuityErrors, 1u);
}

TEST(StreamInspector, AdaptationFieldsPcrsAndHeaderFlags) {
  const Bytes pcr = {0x10, 1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    Packet packet;
    uint64_t pcrs;
  };
  const std::vector<Case> cases = {
      {"PCR", {.adaptationControl = 3, .adaptation = pcr}, 1},
      {"PCR, adaptation only", {.adaptationControl = 2, .adaptation = pcr}, 1},
      {"PCR flag in a field too short",
       {.adaptationControl = 3, .adaptation = {0x10, 1, 2, 3, 4, 5}},
       0},
      {"no PCR flag", {.adaptationControl = 3, .adaptation = {0x0F, 1, 2, 3, 4, 5, 6}}, 0},
      {"empty adaptation field", {.adaptationControl = 3, .adaptation = {}}, 0},
      {"length beyond the packet",
       {.adaptationControl = 3, .adaptation = pcr, .adaptationLength = 184},
       0},
      {"length up to the packet's end",
       {.adaptationControl = 2, .adaptation = pcr, .adaptationLength = 183},
       1},
      {"reserved adaptation_field_control",
       {.adaptationControl = 0, .payload = {7, 0x10, 1, 2, 3, 4, 5, 6}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.add(c.packet);
    Report r = inspected(s.bytes());
    EXPECT_EQ(r.pcrPackets, c.pcrs);
    EXPECT_EQ(r.packets, 1u);
  }
  Stream s;
  s.add({.transportError = true}).add({.pid = 0x1FFF, .transportError = true}).add({});
  Report r = inspected(s.bytes());
  EXPECT_EQ(r.transportErrors, 2u);
  EXPECT_EQ(r.nullPackets, 1u);
}

TEST(StreamInspector, BadSectionsAreIgnored) {
  Bytes good = pat({{1, kPmt}});
  Bytes badCrc = good;
  badCrc.back() ^= 0x01;
  Bytes badByte = good;
  badByte[9] ^= 0x40;  // a bit of the program number
  struct Case {
    const char* name;
    Bytes section;
    bool seen;
  };
  const std::vector<Case> cases = {
      {"correct", good, true},
      {"CRC wrong", badCrc, false},
      {"a byte changed", badByte, false},
      {"not current", section({.currentNext = false, .body = patBody({{1, kPmt}})}), false},
      {"other table", section({.tableId = 0x01, .body = patBody({{1, kPmt}})}), false},
      {"short form", section({.body = patBody({{1, kPmt}}), .syntax = false}), false},
      {"section_number beyond the last", section({.number = 1, .body = patBody({{1, kPmt}})}),
       false},
      // section_length 1022, past the limit; the bytes are there.
      {"too long",
       [] {
         Bytes s = section({.body = Bytes(1022 - 9, 0)});
         return s;
       }(),
       false},
      {"too short for a CRC", section({.body = {}, .length = 7}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.section(0, c.section);
    Report r = inspected(s.bytes());
    EXPECT_EQ(r.patSeen, c.seen);
    EXPECT_EQ(r.programCount, c.seen ? 1 : 0);
  }
  // A PMT with a bad CRC is not believed either; the next good one is.
  Bytes badPmt = pmt(1, kVideo, {{0x02, kVideo}});
  badPmt[badPmt.size() - 2] ^= 0x10;
  Stream s;
  s.section(0, good).section(kPmt, badPmt).add({.pid = kVideo});
  StreamInspector inspector;
  inspector.inspect(s.take(), 0, at(milliseconds(0)));
  EXPECT_FALSE(inspector.report().programs[0].pmtSeen);
  s.section(kPmt, pmt(1, kVideo, {{0x02, kVideo}}));
  inspector.inspect(s.take(), 0, at(milliseconds(0)));
  EXPECT_TRUE(inspector.report().programs[0].pmtSeen);
}

// A PAT after sections of another table on PID 0 that end at every offset of the packets: the
// PAT starts mid-packet, its header or body split over two packets, several sections per packet.
TEST(StreamInspector, SectionsSplitAnywhereAreReassembled) {
  for (size_t filler = 12; filler < 2 * kTs + 10; ++filler) {
    SCOPED_TRACE(filler);
    Stream s;
    std::vector<Bytes> sections;
    // A table on PID 0 that is not the PAT, to be ignored; at least 12 bytes long.
    sections.push_back(section({.tableId = 0x7E, .body = Bytes(filler - 12, 0x33)}));
    sections.push_back(pat({{1, kPmt}, {2, 0x0300}}));
    // And one after it, so that the PAT may end in the pointer_field's bytes of a packet.
    sections.push_back(section({.tableId = 0x7E, .body = Bytes(30, 0x44)}));
    s.sections(0, sections);
    Report r = inspected(s.bytes());
    ASSERT_EQ(r.programCount, 2);
    EXPECT_EQ(r.programs[1].pmtPid, 0x0300);
  }
}

TEST(StreamInspector, LongPmtAcrossPacketsKeepsItsFirstStreams) {
  std::vector<Es> streams;
  for (uint16_t i = 0; i < 20; ++i)
    streams.push_back({.type = static_cast<uint8_t>(0x80 + i),
                       .pid = static_cast<uint16_t>(0x0400 + i),
                       .descriptorBytes = 14});
  Bytes longPmt = pmt(1, 0x0400, streams);
  ASSERT_GT(longPmt.size(), 2 * 184u);
  Stream s;
  s.section(0, pat({{1, kPmt}})).section(kPmt, longPmt).add({.pid = 0x0413});
  Report r = inspected(s.bytes());
  ASSERT_EQ(r.programCount, 1);
  const StreamInspector::Program& p = r.programs[0];
  EXPECT_TRUE(p.pmtSeen);
  EXPECT_EQ(p.pcrPid, 0x0400);
  ASSERT_EQ(p.streamCount, StreamInspector::kMaxStreams);
  EXPECT_EQ(p.streams[15].pid, 0x040F);
  EXPECT_EQ(p.streams[15].type, 0x8F);
  // PID 0x0413 is the 20th stream, not kept: the program is not present by it.
  EXPECT_FALSE(p.present());
}

TEST(StreamInspector, TwoProgramsSharingAPmtPidInOnePacket) {
  Stream s;
  s.section(0, pat({{1, kPmt}, {2, kPmt}}))
      .sections(kPmt, {pmt(1, kVideo, {{0x02, kVideo}}), pmt(2, kAudio, {{0x81, kAudio}})});
  ASSERT_EQ(s.packets(), 2u);
  Report r = inspected(s.bytes());
  ASSERT_EQ(r.programCount, 2);
  EXPECT_TRUE(r.programs[0].pmtSeen);
  EXPECT_TRUE(r.programs[1].pmtSeen);
  EXPECT_EQ(r.programs[1].streams[0].pid, kAudio);
}

TEST(StreamInspector, StuffingEndsTheSectionsOfAPacket) {
  // One packet: PAT version 0, a stuffing byte, then what would be PAT version 1: the stuffing
  // is not skipped over to look for more.
  Bytes v0 = pat({{1, kPmt}}), v1 = pat({{7, 0x0700}}, 1);
  Bytes payload = {0};
  payload.insert(payload.end(), v0.begin(), v0.end());
  payload.push_back(0xFF);
  payload.insert(payload.end(), v1.begin(), v1.end());
  Stream s;
  s.add({.pid = 0, .unitStart = true, .payload = payload});
  Report r = inspected(s.bytes());
  ASSERT_EQ(r.programCount, 1);
  EXPECT_EQ(r.programs[0].number, 1);
}

TEST(StreamInspector, BrokenContinuityOrLostStartDropsThePartialSection) {
  std::vector<Es> streams;
  for (uint16_t i = 0; i < 10; ++i)
    streams.push_back(
        {.type = 0x02, .pid = static_cast<uint16_t>(0x0400 + i), .descriptorBytes = 40});
  Stream pieces;
  pieces.section(kPmt, pmt(1, 0x0400, streams));
  ASSERT_EQ(pieces.packets(), 3u);
  auto packet = [&](size_t k) {
    return Bytes(pieces.bytes().begin() + k * kTs, pieces.bytes().begin() + (k + 1) * kTs);
  };
  const Bytes first = packet(0), middle = packet(1), last = packet(2);
  Bytes middleCorrupted = middle;
  middleCorrupted[1] |= 0x80;

  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    bool seen;
  };
  const std::vector<Case> cases = {
      {"whole", {first, middle, last}, true},
      {"the first repeated", {first, first, middle, last}, true},
      // Not appended twice.
      {"the middle repeated", {first, middle, middle, last}, true},
      {"the middle lost", {first, last}, false},
      {"the middle corrupted", {first, middleCorrupted, last}, false},
      {"the start lost", {middle, last}, false},
      // The third is a continuity error, but it starts the section anew.
      {"the first three times", {first, first, first, middle, last}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.section(0, pat({{1, kPmt}}));
    for (const Bytes& p : c.packets) s.raw(p);
    Report r = inspected(s.bytes());
    EXPECT_EQ(r.programs[0].pmtSeen, c.seen);
  }
}

TEST(StreamInspector, NewPatVersionReplacesThePrograms) {
  StreamInspector inspector;
  Stream s;
  s.section(0, pat({{0, 0x0010}, {1, kPmt}, {2, 0x0300}}))
      .section(kPmt, pmt(1, kVideo, {{0x02, kVideo}}))
      .section(0x0300, pmt(2, 0x0310, {{0x1B, 0x0310}}))
      .add({.pid = kVideo})
      .add({.pid = 0x0310});
  inspector.inspect(s.take(), 0, at(milliseconds(0)));
  Report r = inspector.report();
  ASSERT_EQ(r.programCount, 2);  // program 0 names the network PID
  EXPECT_EQ(r.programsNamed, 2);
  EXPECT_TRUE(r.programs[0].pmtSeen && r.programs[1].pmtSeen);

  // The same version again with other programs is a repeat, not believed as news.
  s.section(0, pat({{9, 0x0900}}));
  inspector.inspect(s.take(), 0, at(milliseconds(1)));
  EXPECT_EQ(inspector.report().programs[0].number, 1);

  // Version 1: program 1 gone, program 2 kept with its PMT, program 3 new, program 2's PMT PID
  // moved for program 4.
  s.section(0, pat({{2, 0x0300}, {3, 0x0500}, {4, kPmt}}, 1))
      .add({.pid = kVideo, .scrambling = 2})
      .add({.pid = 0x0310, .scrambling = 2});
  inspector.inspect(s.take(), 0, at(milliseconds(2)));
  r = inspector.report();
  ASSERT_EQ(r.programCount, 3);
  EXPECT_EQ(r.programs[0].number, 2);
  EXPECT_TRUE(r.programs[0].pmtSeen);
  EXPECT_EQ(r.programs[0].streams[0].packets, 2u);
  EXPECT_EQ(r.programs[1].number, 3);
  EXPECT_FALSE(r.programs[1].pmtSeen);
  EXPECT_EQ(r.programs[2].number, 4);
  EXPECT_FALSE(r.programs[2].pmtSeen);
  // Program 1's video is no longer a followed PID; program 2's still is.
  EXPECT_EQ(r.scrambledPackets, 1u);
  EXPECT_EQ(r.presentProgram(), &r.programs[0]);

  // Program 1's PMT on its old PID now names nothing; program 4's does.
  s.section(kPmt, pmt(1, kVideo, {{0x02, kVideo}})).section(kPmt, pmt(4, kAudio, {{0x81, kAudio}}));
  inspector.inspect(s.take(), 0, at(milliseconds(3)));
  r = inspector.report();
  EXPECT_TRUE(r.programs[2].pmtSeen);
  EXPECT_EQ(r.programs[2].streams[0].pid, kAudio);
}

TEST(StreamInspector, PmtOfAProgramNotNamedYetAndNewPmtVersion) {
  Stream s;
  s.section(kPmt, pmt(1, kVideo, {{0x02, kVideo}})).section(0, pat({{1, kPmt}}));
  StreamInspector inspector;
  inspector.inspect(s.take(), 0, at(milliseconds(0)));
  EXPECT_FALSE(inspector.report().programs[0].pmtSeen);
  // The same PMT, now that the PAT names its program, is read; then a new version of it.
  s.section(kPmt, pmt(1, kVideo, {{0x02, kVideo}}))
      .section(kPmt, pmt(1, kAudio, {{0x81, kAudio}, {0x02, kVideo}}, 1));
  inspector.inspect(s.take(), 0, at(milliseconds(1)));
  Report r = inspector.report();
  EXPECT_TRUE(r.programs[0].pmtSeen);
  EXPECT_EQ(r.programs[0].pcrPid, kAudio);
  ASSERT_EQ(r.programs[0].streamCount, 2);
  EXPECT_EQ(r.programs[0].streams[0].type, 0x81);

  // A PMT on a PMT PID for a program the PAT does not name (yet): read once it is named.
  s.section(kPmt, pmt(2, kVideo, {{0x02, kVideo}}));
  inspector.inspect(s.take(), 0, at(milliseconds(2)));
  EXPECT_EQ(inspector.report().programCount, 1);
  s.section(0, pat({{1, kPmt}, {2, kPmt}}, 1)).section(kPmt, pmt(2, kVideo, {{0x02, kVideo}}));
  inspector.inspect(s.take(), 0, at(milliseconds(3)));
  r = inspector.report();
  ASSERT_EQ(r.programCount, 2);
  EXPECT_TRUE(r.programs[0].pmtSeen);
  EXPECT_TRUE(r.programs[1].pmtSeen);
}

TEST(StreamInspector, MorePrograms) {
  std::vector<Entry> many;
  for (uint16_t i = 1; i <= 11; ++i) many.push_back({i, static_cast<uint16_t>(0x0100 * i)});
  // A PAT in two sections of one version: both are read.
  Bytes part0 = section({.version = 3,
                         .number = 0,
                         .last = 1,
                         .body = patBody(std::vector<Entry>(many.begin(), many.begin() + 5))});
  Bytes part1 = section({.version = 3,
                         .number = 1,
                         .last = 1,
                         .body = patBody(std::vector<Entry>(many.begin() + 5, many.end()))});
  Stream s;
  s.sections(0, {part0, part1, part0});
  for (uint16_t i = 1; i <= 8; ++i)
    s.section(static_cast<uint16_t>(0x0100 * i),
              pmt(i, 0x1FFF, {{0x02, static_cast<uint16_t>(0x0100 * i + 1)}}));
  Report r = inspected(s.bytes());
  EXPECT_EQ(r.programsNamed, 11);
  ASSERT_EQ(r.programCount, StreamInspector::kMaxPrograms);
  for (size_t i = 0; i < StreamInspector::kMaxPrograms; ++i) {
    EXPECT_EQ(r.programs[i].number, i + 1);
    EXPECT_TRUE(r.programs[i].pmtSeen) << i;
  }
}

TEST(StreamInspector, BitRateOverTheLastSeconds) {
  struct Batch {
    int ms;
    size_t packets;
  };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    uint64_t bitsPerSecond;
  };
  constexpr uint64_t kBits = kTs * 8;  // of one packet
  const std::vector<Case> cases = {
      {"nothing yet", {}, 0},
      {"one batch: counted over a second", {{0, 10}}, 10 * kBits},
      {"within the first second", {{0, 10}, {500, 10}}, 20 * kBits},
      {"two seconds", {{0, 10}, {1000, 10}, {2000, 10}}, 30 * kBits / 2},
      {"the oldest second dropped",
       {{0, 1}, {1000, 2}, {2000, 3}, {3000, 4}, {4000, 5}, {5000, 6}},
       (2 + 3 + 4 + 5 + 6) * kBits / 4},
      {"in the running second",
       {{0, 8}, {1000, 8}, {2000, 8}, {3000, 8}, {4000, 8}, {5500, 9}},
       (8 * 4 + 9) * kBits * 2 / 9},
      {"after a gap longer than the window", {{0, 100}, {1000, 100}, {7000, 10}}, 10 * kBits / 4},
      {"a clock that went back", {{0, 10}, {3000, 10}, {1000, 10}}, 30 * kBits / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamInspector inspector;
    const auto start = at(milliseconds(123456));
    for (const Batch& b : c.batches)
      inspector.inspect(synthetic(2, b.packets), 0, start + milliseconds(b.ms));
    EXPECT_EQ(inspector.report().bitsPerSecond, c.bitsPerSecond);
  }
}

TEST(StreamInspector, InspectAllocatesNothing) {
  // Tables that change, sections over several packets, errors, noise and encryption.
  std::vector<Bytes> batches = {synthetic(0, 300), synthetic(300, 64, true)};
  Stream s;
  std::vector<Es> streams;
  for (uint16_t i = 0; i < 20; ++i)
    streams.push_back({0x02, static_cast<uint16_t>(0x0400 + i), 14});
  s.section(0, pat({{1, kPmt}, {2, 0x0300}}, 4))
      .section(kPmt, pmt(1, 0x0400, streams))
      .section(0, pat({{2, 0x0300}, {3, kPmt}}, 5))
      .section(kPmt, pmt(3, 0x0400, streams))
      .add({.pid = 0x0400, .counter = 9})
      .add({.pid = 0x0401, .transportError = true});
  batches.push_back(s.take());
  batches.push_back(Bytes(10 * kTs, 0x5A));
  StreamInspector inspector;
  const uint64_t before = allocations.load();
  for (size_t i = 0; i < batches.size(); ++i)
    inspector.inspect(batches[i], i % 2 ? vbox::kProtectedSy : 0, at(milliseconds(700 * i)));
  const uint64_t after = allocations.load();
  EXPECT_EQ(after, before);
  // It did read them all.
  Report r = inspector.report();
  EXPECT_EQ(r.packets, 300u + 64 + s.packets() + 10);
  EXPECT_EQ(r.programCount, 2);
  EXPECT_EQ(r.programs[1].streamCount, StreamInspector::kMaxStreams);
}

TEST(StreamInspector, ResetForgetsEverything) {
  const Report fresh = StreamInspector().report();
  StreamInspector inspector;
  Stream s;
  tables(s)
      .add({.pid = kVideo, .scrambling = 2})
      .add({.pid = kVideo, .counter = 9})
      .add({.pid = 0x1FFF});
  Bytes noise(kTs, 0x11);
  s.raw(noise);
  inspector.inspect(s.bytes(), vbox::kProtectedSy, at(milliseconds(0)));
  inspector.inspect(synthetic(0, 100), 0, at(milliseconds(2000)));
  ASSERT_NE(inspector.report(), fresh);
  inspector.reset();
  EXPECT_EQ(inspector.report(), fresh);
  // It reads the next stream as a new inspector would: a PMT on the old PID, the counters and
  // the clock start anew.
  Stream next;
  next.section(kPmt, pmt(1, kVideo, {{0x02, kVideo}})).add({.pid = kVideo, .counter = 3});
  StreamInspector newOne;
  for (StreamInspector* i : {&inspector, &newOne}) {
    i->inspect(next.bytes(), 0, at(milliseconds(90000)));
    i->inspect(synthetic(0, 70), 0, at(milliseconds(90500)));
  }
  EXPECT_EQ(inspector.report(), newOne.report());
  EXPECT_EQ(inspector.report().continuityErrors, 0u);
}

}  // namespace
}  // namespace avs
