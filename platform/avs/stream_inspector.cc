// Per packet, inspect() reads the 4-byte header and looks the PID up in a table of 8192 entries
// (its packet count, its last continuity counter and what the PID is to the programs). Most
// packets are of one elementary PID, one after another, with the next counter: a packet whose
// header is the one expected after the last (one masked compare) only has its adaptation field
// looked at for a PCR, and its counts stay in locals until a packet of another kind comes. The
// others take the slow path, which reads the header and the adaptation field's flags in full.
// Only the PAT's PID and the followed PMT PIDs go further: their payload feeds a section
// assembler, and a whole section with a correct CRC updates the programs. A section equal to
// the last one accepted on its PID is recognised by comparison and not checked again, so that
// the tables repeated every few packets cost a memcmp.
#include "platform/avs/stream_inspector.h"

#include <algorithm>
#include <cstring>

namespace avs {

namespace {

constexpr size_t kPacketSize = 188;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr size_t kMaxSectionLength = 1021;                  // section_length of PAT and PMT
constexpr size_t kMaxSectionBytes = 3 + kMaxSectionLength;  // with table_id and section_length
constexpr size_t kCrcBytes = 4;
constexpr uint8_t kStuffing = 0xFF;
constexpr uint8_t kEmiBits = 0x0C;

// The MPEG-2 CRC-32 (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no final inversion), one
// byte at a time. Over a whole section, its CRC included, it leaves 0.
struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
      entries[i] = crc;
    }
  }
};
constexpr CrcTable kCrcTable;

uint32_t crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrcTable.entries[(crc >> 24) ^ data[i]];
  return crc;
}

uint16_t pidAt(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] & 0x1F) << 8 | bytes[1]);
}
uint16_t twelveBitsAt(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] & 0x0F) << 8 | bytes[1]);
}
uint16_t sixteenBitsAt(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

bool StreamInspector::Program::present() const {
  if (!pmtSeen) return false;
  for (size_t i = 0; i < streamCount && i < kMaxStreams; ++i)
    if (streams[i].packets > 0) return true;
  return false;
}

const StreamInspector::Program* StreamInspector::Report::presentProgram() const {
  for (size_t i = 0; i < programCount && i < kMaxPrograms; ++i)
    if (programs[i].present()) return &programs[i];
  return nullptr;
}

struct StreamInspector::State {
  static constexpr uint8_t kNoAssembler = 0xFF;
  // Assembler 0 is the PAT's; the others go to the distinct PMT PIDs of the programs.
  static constexpr size_t kAssemblers = 1 + kMaxPrograms;
  static constexpr size_t kMaxFollowedPids = kMaxPrograms * (1 + kMaxStreams);

  // PidEntry::continuity: bits 3-0 the continuity_counter of the PID's last packet with payload,
  // and these.
  static constexpr uint8_t kCounterSet = 0x10;     // a packet with payload arrived
  static constexpr uint8_t kDuplicateUsed = 0x20;  // the last one repeated its predecessor's
  // Of a header read big-endian: sync byte, transport_error_indicator, PID,
  // transport_scrambling_control, the payload bit of adaptation_field_control, counter.
  static constexpr uint32_t kUsualHeaderMask = 0xFF9FFFDF;
  // Matches no header under the mask (it has a bit the mask clears): the next packet takes the
  // slow path.
  static constexpr uint32_t kNoUsualHeader = 0x00000020;

  // What is known of one PID.
  struct PidEntry {
    uint64_t packets = 0;
    uint8_t continuity = 0;
    bool followed = false;  // a PMT or elementary PID of a followed program
    bool listed = false;    // on `followedPids`, to be cleared at the next rebuild
    uint8_t assembler = kNoAssembler;
  };

  // One section being put together from the payloads of its PID's packets, and the last
  // section accepted on that PID.
  struct Assembler {
    uint16_t pid = 0;
    bool inUse = false;
    bool active = false;  // a section has started and is not complete
    size_t have = 0;      // bytes of it in `section`
    size_t need = 0;      // its whole length, once its first 3 bytes are in; 0 before
    uint8_t section[kMaxSectionBytes];
    size_t acceptedLength = 0;  // of `accepted`, 0 when none
    uint8_t accepted[kMaxSectionBytes];

    void drop() { active = false, have = 0, need = 0; }
    void forget() { drop(), acceptedLength = 0; }
  };

  // A followed program as the report shows it, with what only the inspector needs.
  struct Followed {
    Program program;
    uint8_t pmtVersion = 0;
  };

  PidEntry pids[0x2000];
  Assembler assemblers[kAssemblers];
  uint16_t followedPids[kMaxFollowedPids];
  size_t followedPidCount = 0;

  Report counters;  // everything but the programs and their streams' packet counts
  Followed programs[kMaxPrograms];
  size_t programCount = 0;
  uint16_t programsNamed = 0;
  uint8_t patVersion = 0;
  uint16_t transportStreamId = 0;
  uint8_t patSectionsSeen[32] = {};  // a bit per section_number of the current PAT version
  // The program list a new PAT version is read into before it replaces the current one.
  Followed incoming[kMaxPrograms];

  // The bit rate: bytes per whole second since the first batch, for the last kRateSeconds and
  // the running one.
  bool clockStarted = false;
  std::chrono::steady_clock::time_point firstBatch;
  std::chrono::steady_clock::time_point lastBatch;
  int64_t runningSecond = 0;
  uint64_t secondBytes[kRateSeconds + 1] = {};

  State() { reset(); }

  void reset() {
    for (PidEntry& entry : pids) entry = PidEntry();
    for (Assembler& assembler : assemblers) {
      assembler.inUse = false;
      assembler.forget();
    }
    assemblers[0].inUse = true;
    assemblers[0].pid = kPatPid;
    pids[kPatPid].assembler = 0;
    followedPidCount = 0;
    counters = Report();
    for (Followed& followed : programs) followed = Followed();
    programCount = 0;
    programsNamed = 0;
    patVersion = 0;
    transportStreamId = 0;
    std::memset(patSectionsSeen, 0, sizeof patSectionsSeen);
    clockStarted = false;
    runningSecond = 0;
    std::fill(std::begin(secondBytes), std::end(secondBytes), 0);
  }

  void inspect(const uint8_t* bytes, size_t packetCount, uint8_t sy,
               std::chrono::steady_clock::time_point now);
  // A packet that is not of the usual kind (see inspect()), read in full. Returns the header
  // under kUsualHeaderMask that the next packet has if it is the usual one that follows it, or
  // `usualHeader` for a packet without sync, or kNoUsualHeader when the next must take this path
  // too.
  uint32_t unusualPacket(const uint8_t* packet, uint32_t usualHeader);
  // One packet with payload on a PSI PID: its payload (`payload`, `length` bytes) goes into the
  // PID's assembler. `broken`: the PID's continuity broke before this packet (or its payload
  // cannot be read), so the section being put together is lost.
  void feedSection(Assembler& assembler, const uint8_t* payload, size_t length, bool unitStart,
                   bool broken);
  // Appends up to `length` bytes to the assembler's section; returns the bytes taken. A whole
  // section is handled; a section_length beyond kMaxSectionLength drops it (`refused` true).
  size_t append(Assembler& assembler, const uint8_t* data, size_t length, bool* refused);
  void sectionComplete(Assembler& assembler);
  void patSection(const uint8_t* section, size_t length);
  void pmtSection(uint16_t pid, const uint8_t* section, size_t length);
  // Makes the PID table and the PMT assemblers follow the current programs.
  void rebuildPids();
  void listPid(uint16_t pid);
  void countBytes(size_t bytes, std::chrono::steady_clock::time_point now);
  uint64_t bitsPerSecond() const;
};

void StreamInspector::State::inspect(const uint8_t* bytes, size_t packetCount, uint8_t sy,
                                     std::chrono::steady_clock::time_point now) {
  countBytes(packetCount * kPacketSize, now);
  const uint64_t scrambledBefore = counters.scrambledPackets;
  // The fast path: a packet whose header is `usualHeader` under kUsualHeaderMask is of the PID
  // the last packet that took the slow path was of, with payload, not scrambled, without
  // transport_error_indicator and with the next continuity counter; only its PCR is looked for.
  // Its counts stay in locals (the packets' bytes cannot alias them) until the slow path or the
  // batch's end settles them into the PID's entry.
  uint32_t usualHeader = kNoUsualHeader;
  uint64_t usualPackets = 0, pcrPackets = 0;
  auto settle = [&] {
    if (usualPackets == 0) return;  // and usualHeader may be kNoUsualHeader
    PidEntry& entry = pids[usualHeader >> 8 & 0x1FFF];
    entry.packets += usualPackets;
    entry.continuity = static_cast<uint8_t>(((usualHeader + 0x0F) & 0x0F) | kCounterSet);
    usualPackets = 0;
  };
  const uint8_t* const end = bytes + packetCount * kPacketSize;
  for (const uint8_t* packet = bytes; packet != end; packet += kPacketSize) {
    const uint32_t header = uint32_t{packet[0]} << 24 | uint32_t{packet[1]} << 16 |
                            uint32_t{packet[2]} << 8 | packet[3];
    if ((header & kUsualHeaderMask) == usualHeader) {
      ++usualPackets;
      usualHeader = (usualHeader & ~0x0Fu) | ((header + 1) & 0x0F);
      if (header & 0x20) {  // an adaptation field within the packet, of 7 bytes at least
        const unsigned length = packet[4];
        pcrPackets += (length - 7 <= kPacketSize - 5 - 7) & (packet[5] >> 4);
      }
      continue;
    }
    settle();
    usualHeader = unusualPacket(packet, usualHeader);
  }
  settle();
  counters.packets += packetCount;
  counters.pcrPackets += pcrPackets;
  const bool emi = (sy & kEmiBits) != 0;
  if (emi) counters.encryptedPackets += packetCount;
  counters.lastSy = sy;
  counters.encryptedNow = emi || counters.scrambledPackets != scrambledBefore;
}

uint32_t StreamInspector::State::unusualPacket(const uint8_t* packet, uint32_t usualHeader) {
  if (packet[0] != 0x47) {
    ++counters.withoutSync;
    return usualHeader;  // does not interrupt the run of packets of one PID
  }
  const uint8_t flags1 = packet[1], control = packet[3];
  const uint16_t pid = pidAt(packet + 1);
  PidEntry& entry = pids[pid];
  ++entry.packets;
  if (flags1 & 0x80) ++counters.transportErrors;
  if (pid == kNullPid) {
    ++counters.nullPackets;
    return kNoUsualHeader;
  }
  const unsigned adaptation = control >> 4 & 3;
  if (adaptation == 0) return kNoUsualHeader;  // reserved: nothing else of it is believed
  if ((control & 0xC0) != 0 && entry.followed) ++counters.scrambledPackets;
  size_t payloadStart = 4;
  bool discontinuity = false, readable = true;
  if (adaptation & 2) {
    const size_t length = packet[4];
    if (length > kPacketSize - 5) {
      readable = false;
    } else {
      payloadStart = 5 + length;
      if (length > 0) {
        const uint8_t flags = packet[5];
        discontinuity = flags & 0x80;
        if (length >= 7 && (flags & 0x10)) ++counters.pcrPackets;
      }
    }
  }
  if (adaptation & 1) {
    // Continuity: the next counter, one repeat of the last, or a jump the sender announced.
    const uint8_t counter = control & 0x0F, last = entry.continuity;
    bool duplicate = false, broken = false;
    if (counter == ((last + 1) & 0x0F) || !(last & kCounterSet)) {
      entry.continuity = counter | kCounterSet;
    } else if ((counter | kCounterSet) == (last & (0x0F | kCounterSet | kDuplicateUsed))) {
      // The same counter as the last packet, which was no repeat itself.
      entry.continuity = last | kDuplicateUsed;
      duplicate = true;
    } else {
      entry.continuity = counter | kCounterSet;
      broken = true;
      if (!discontinuity) ++counters.continuityErrors;
    }
    if (entry.assembler != kNoAssembler && !duplicate) {
      // A corrupted packet's payload is not believed either.
      if (flags1 & 0x80) readable = false;
      feedSection(assemblers[entry.assembler], packet + payloadStart,
                  readable ? kPacketSize - payloadStart : 0, readable && (flags1 & 0x40),
                  broken || !readable);
    }
  }
  // The PID's next packet may take the fast path if its counter is known and it carries no
  // sections (a new PAT or PMT may just have made it carry them).
  if (!(entry.continuity & kCounterSet) || entry.assembler != kNoAssembler) return kNoUsualHeader;
  return 0x47000000u | uint32_t{pid} << 8 | 0x10 | ((entry.continuity + 1) & 0x0F);
}

void StreamInspector::State::feedSection(Assembler& assembler, const uint8_t* payload,
                                         size_t length, bool unitStart, bool broken) {
  if (broken) assembler.drop();
  bool refused = false;
  if (!unitStart) {
    // No section starts here: the bytes continue one, or its start was lost. What follows the
    // end of a section is stuffing.
    if (assembler.active) append(assembler, payload, length, &refused);
    return;
  }
  if (length == 0) {
    assembler.drop();
    return;
  }
  const size_t pointer = payload[0];
  if (pointer > length - 1) {  // points beyond the packet
    assembler.drop();
    return;
  }
  // The bytes before the pointed-to start end the section under way; one they do not end is
  // lost.
  if (assembler.active) append(assembler, payload + 1, pointer, &refused);
  assembler.drop();
  size_t position = 1 + pointer;
  while (position < length && payload[position] != kStuffing) {
    // The tables repeat: a whole section in this packet equal to the last accepted one is
    // passed over without being copied.
    if (length - position >= 3) {
      const size_t whole = 3 + twelveBitsAt(payload + position + 1);
      if (whole == assembler.acceptedLength && whole <= length - position &&
          std::memcmp(payload + position, assembler.accepted, whole) == 0) {
        position += whole;
        continue;
      }
    }
    assembler.active = true;
    position += append(assembler, payload + position, length - position, &refused);
    if (assembler.active || refused) return;  // goes on in the next packet, or cannot be read
  }
}

size_t StreamInspector::State::append(Assembler& assembler, const uint8_t* data, size_t length,
                                      bool* refused) {
  size_t taken = 0;
  if (assembler.need == 0) {
    taken = std::min(3 - assembler.have, length);
    std::memcpy(assembler.section + assembler.have, data, taken);
    assembler.have += taken;
    if (assembler.have < 3) return taken;
    const size_t sectionLength = twelveBitsAt(assembler.section + 1);
    if (sectionLength > kMaxSectionLength) {
      assembler.drop();
      *refused = true;
      return taken;
    }
    assembler.need = 3 + sectionLength;
  }
  const size_t more = std::min(assembler.need - assembler.have, length - taken);
  std::memcpy(assembler.section + assembler.have, data + taken, more);
  assembler.have += more;
  taken += more;
  if (assembler.have == assembler.need) {
    sectionComplete(assembler);
    assembler.drop();
  }
  return taken;
}

void StreamInspector::State::sectionComplete(Assembler& assembler) {
  const uint8_t* section = assembler.section;
  const size_t length = assembler.have;
  // The tables repeat unchanged: the same bytes passed the checks already.
  if (length == assembler.acceptedLength && std::memcmp(section, assembler.accepted, length) == 0)
    return;
  // Both tables have the long form: 8 bytes of header, then the CRC at the end.
  if (length < 8 + kCrcBytes || (section[1] & 0x80) == 0) return;
  if (crc32(section, length) != 0) return;  // not to be believed
  if ((section[5] & 0x01) == 0) return;     // not yet applicable (current_next_indicator 0)
  if (section[6] > section[7]) return;      // section_number beyond last_section_number
  if (&assembler == &assemblers[0]) {
    if (section[0] != kPatTableId) return;
    patSection(section, length);
  } else {
    if (section[0] != kPmtTableId) return;
    pmtSection(assembler.pid, section, length);
  }
  std::memcpy(assembler.accepted, section, length);
  assembler.acceptedLength = length;
}

void StreamInspector::State::patSection(const uint8_t* section, size_t length) {
  const uint16_t streamId = sixteenBitsAt(section + 3);
  const uint8_t version = section[5] >> 1 & 0x1F, number = section[6];
  const bool replaces = !counters.patSeen || version != patVersion || streamId != transportStreamId;
  if (!replaces && (patSectionsSeen[number / 8] & (1 << number % 8))) return;

  size_t incomingCount = 0;
  if (!replaces) {
    std::copy(programs, programs + programCount, incoming);
    incomingCount = programCount;
  }
  uint16_t named = replaces ? 0 : programsNamed;
  for (size_t i = 8; i + 4 <= length - kCrcBytes; i += 4) {
    const uint16_t programNumber = sixteenBitsAt(section + i);
    if (programNumber == 0) continue;  // the network PID
    if (named < UINT16_MAX) ++named;
    const uint16_t pmtPid = pidAt(section + i + 2);
    bool known = false;
    for (size_t j = 0; j < incomingCount; ++j) known |= incoming[j].program.number == programNumber;
    if (known || incomingCount == kMaxPrograms) continue;
    Followed& followed = incoming[incomingCount++];
    followed = Followed();
    followed.program.number = programNumber;
    followed.program.pmtPid = pmtPid;
    // A program named again on the same PMT PID keeps what its PMT said.
    for (size_t j = 0; j < programCount; ++j)
      if (programs[j].program.number == programNumber && programs[j].program.pmtPid == pmtPid)
        followed = programs[j];
  }
  std::copy(incoming, incoming + incomingCount, programs);
  programCount = incomingCount;
  programsNamed = named;
  if (replaces) std::memset(patSectionsSeen, 0, sizeof patSectionsSeen);
  patSectionsSeen[number / 8] |= static_cast<uint8_t>(1 << number % 8);
  patVersion = version;
  transportStreamId = streamId;
  counters.patSeen = true;
  // A PMT section passed over for naming no program may name one now.
  for (size_t a = 1; a < kAssemblers; ++a) assemblers[a].acceptedLength = 0;
  rebuildPids();
}

void StreamInspector::State::pmtSection(uint16_t pid, const uint8_t* section, size_t length) {
  const uint16_t programNumber = sixteenBitsAt(section + 3);
  const uint8_t version = section[5] >> 1 & 0x1F;
  const size_t end = length - kCrcBytes;
  if (length < 12 + kCrcBytes) return;
  size_t position = 12 + twelveBitsAt(section + 10);  // after the program descriptors
  if (position > end) return;
  Program parsed;
  parsed.pcrPid = pidAt(section + 8);
  while (position < end) {
    if (position + 5 > end) return;  // a stream cut short: the section is malformed
    const size_t next = position + 5 + twelveBitsAt(section + position + 3);
    if (next > end) return;
    if (parsed.streamCount < kMaxStreams) {
      ElementaryStream& stream = parsed.streams[parsed.streamCount++];
      stream.type = section[position];
      stream.pid = pidAt(section + position + 1);
    }
    position = next;
  }
  bool changed = false;
  for (size_t i = 0; i < programCount; ++i) {
    Followed& followed = programs[i];
    Program& program = followed.program;
    if (program.pmtPid != pid || program.number != programNumber) continue;
    if (program.pmtSeen && followed.pmtVersion == version && program.pcrPid == parsed.pcrPid &&
        program.streamCount == parsed.streamCount &&
        std::equal(program.streams.begin(), program.streams.begin() + program.streamCount,
                   parsed.streams.begin()))
      continue;
    program.pmtSeen = true;
    program.pcrPid = parsed.pcrPid;
    program.streamCount = parsed.streamCount;
    program.streams = parsed.streams;
    followed.pmtVersion = version;
    changed = true;
  }
  if (changed) rebuildPids();
}

void StreamInspector::State::listPid(uint16_t pid) {
  PidEntry& entry = pids[pid];
  if (entry.listed || followedPidCount == kMaxFollowedPids) return;
  entry.listed = true;
  followedPids[followedPidCount++] = pid;
}

void StreamInspector::State::rebuildPids() {
  for (size_t i = 0; i < followedPidCount; ++i) {
    PidEntry& entry = pids[followedPids[i]];
    entry.followed = entry.listed = false;
    if (followedPids[i] != kPatPid) entry.assembler = kNoAssembler;
  }
  followedPidCount = 0;
  // A PMT PID still named keeps its assembler (and the section it is putting together).
  auto named = [this](uint16_t pid) {
    for (size_t i = 0; i < programCount; ++i)
      if (programs[i].program.pmtPid == pid) return true;
    return false;
  };
  for (size_t a = 1; a < kAssemblers; ++a)
    if (assemblers[a].inUse && !named(assemblers[a].pid)) {
      assemblers[a].inUse = false;
      assemblers[a].forget();
    }
  for (size_t i = 0; i < programCount; ++i) {
    const Program& program = programs[i].program;
    const uint16_t pmtPid = program.pmtPid;
    // The PAT's PID and the null PID carry no PMT.
    if (pmtPid != kPatPid && pmtPid != kNullPid) {
      size_t found = 0;
      for (size_t a = 1; a < kAssemblers && found == 0; ++a)
        if (assemblers[a].inUse && assemblers[a].pid == pmtPid) found = a;
      for (size_t a = 1; a < kAssemblers && found == 0; ++a)
        if (!assemblers[a].inUse) found = a;
      // kMaxPrograms programs have at most as many PMT PIDs, so a free assembler is there.
      if (found != 0 && !assemblers[found].inUse) {
        assemblers[found].inUse = true;
        assemblers[found].pid = pmtPid;
        assemblers[found].forget();
      }
      if (found != 0) pids[pmtPid].assembler = static_cast<uint8_t>(found);
    }
    listPid(pmtPid);
    pids[pmtPid].followed = true;
    for (size_t s = 0; s < program.streamCount; ++s) {
      listPid(program.streams[s].pid);
      pids[program.streams[s].pid].followed = true;
    }
  }
}

void StreamInspector::State::countBytes(size_t bytes, std::chrono::steady_clock::time_point now) {
  if (!clockStarted) {
    clockStarted = true;
    firstBatch = lastBatch = now;
    runningSecond = 0;
  }
  // A clock that went back counts into the running second.
  const int64_t second =
      std::max(runningSecond,
               static_cast<int64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(now - firstBatch).count()));
  for (int64_t s = runningSecond + 1; s <= second && s <= runningSecond + kRateSeconds + 1; ++s)
    secondBytes[s % (kRateSeconds + 1)] = 0;
  runningSecond = second;
  secondBytes[second % (kRateSeconds + 1)] += bytes;
  lastBatch = std::max(lastBatch, now);
}

uint64_t StreamInspector::State::bitsPerSecond() const {
  if (!clockStarted) return 0;
  uint64_t bytes = 0;
  for (uint64_t count : secondBytes) bytes += count;
  // From the start of the oldest second kept to the last batch, but never less than a second.
  const auto windowStart =
      firstBatch + std::chrono::seconds(std::max<int64_t>(0, runningSecond - kRateSeconds));
  const int64_t nanoseconds = std::max<int64_t>(
      1000000000,
      std::chrono::duration_cast<std::chrono::nanoseconds>(lastBatch - windowStart).count());
  return static_cast<uint64_t>(static_cast<double>(bytes) * 8e9 / static_cast<double>(nanoseconds));
}

StreamInspector::StreamInspector() : state_(std::make_unique<State>()) {}
StreamInspector::~StreamInspector() = default;

void StreamInspector::inspect(std::span<const uint8_t> packets, uint8_t sy,
                              std::chrono::steady_clock::time_point now) {
  state_->inspect(packets.data(), packets.size() / kPacketSize, sy, now);
}

void StreamInspector::reset() { state_->reset(); }

StreamInspector::Report StreamInspector::report() const {
  const State& state = *state_;
  Report report = state.counters;
  report.programsNamed = state.programsNamed;
  report.programCount = static_cast<uint8_t>(state.programCount);
  for (size_t i = 0; i < state.programCount; ++i) {
    Program& program = report.programs[i] = state.programs[i].program;
    for (size_t s = 0; s < program.streamCount; ++s)
      program.streams[s].packets = state.pids[program.streams[s].pid].packets;
  }
  report.bitsPerSecond = state.bitsPerSecond();
  return report;
}

}  // namespace avs
