// What a recording's packets are: the programs of its PAT and PMTs, packets per PID, continuity
// errors, the transport_error_indicator, scrambling, null packets, PCRs, the isochronous `sy`
// field's encryption mode indicator and the bit rate over the last seconds.
//
// inspect() runs on the stream's capture thread for every batch: it never allocates, takes no
// lock and reads nothing outside the packets it is given (everything it keeps was made at
// construction). It is not thread-safe: its owner serialises inspect() and report() (once per
// batch, uncontended but for the moment a report is taken).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace avs {

class StreamInspector {
 public:
  static constexpr uint16_t kNullPid = 0x1FFF;
  static constexpr size_t kMaxPrograms = 8;  // programs of the PAT followed; more are counted
  static constexpr size_t kMaxStreams = 16;  // elementary streams kept of each PMT
  // The bit rate is the bytes of the last kRateSeconds whole seconds (and of the one running).
  static constexpr int kRateSeconds = 4;

  // One elementary stream as its PMT names it, and what arrived on its PID.
  struct ElementaryStream {
    uint16_t pid = 0;
    uint8_t type = 0;      // stream_type (0x02 MPEG-2 video, 0x81 AC-3, ...)
    uint64_t packets = 0;  // packets seen on its PID since reset()
    bool operator==(const ElementaryStream&) const = default;
  };

  // A program named by the PAT.
  struct Program {
    uint16_t number = 0;  // program_number
    uint16_t pmtPid = 0;
    bool pmtSeen = false;  // a PMT section with a correct CRC arrived
    uint16_t pcrPid = kNullPid;
    uint8_t streamCount = 0;  // of `streams`, at most kMaxStreams
    std::array<ElementaryStream, kMaxStreams> streams{};
    // The PMT arrived and at least one of its elementary PIDs has carried packets.
    bool present() const;
    bool operator==(const Program&) const = default;
  };

  // Everything inspected since construction or reset(); plain data, copied out whole.
  struct Report {
    uint64_t packets = 0;      // TS packets given to inspect()
    uint64_t withoutSync = 0;  // not starting with 0x47 (nothing else is read of them)
    uint64_t nullPackets = 0;  // PID 0x1FFF
    // transport_error_indicator set (their payload is not read for sections).
    uint64_t transportErrors = 0;
    // Packets of the programs' PMT and elementary PIDs with transport_scrambling_control not 00.
    uint64_t scrambledPackets = 0;
    uint64_t encryptedPackets = 0;  // packets that came with EMI bits set in `sy`
    // Packets whose continuity counter is neither the next one, nor one duplicate of the last,
    // nor allowed to jump by a discontinuity_indicator (null packets are not counted).
    uint64_t continuityErrors = 0;
    uint64_t pcrPackets = 0;  // packets carrying a PCR in their adaptation field
    // A PAT section with a correct CRC arrived. A PAT of a new version_number or
    // transport_stream_id replaces the programs; those it names again on the same PMT PID keep
    // what their PMT said.
    bool patSeen = false;
    // Programs the current PAT names (program 0, the network PID, is not one); the first
    // kMaxPrograms of them are followed and listed in `programs`.
    uint16_t programsNamed = 0;
    uint8_t programCount = 0;  // of `programs`, at most kMaxPrograms
    std::array<Program, kMaxPrograms> programs{};
    uint8_t lastSy = 0;  // `sy` of the last batch
    // Whether the last batch came encrypted: EMI bits set in its `sy`, or a packet of a
    // program's PIDs with transport_scrambling_control not 00 in it.
    bool encryptedNow = false;
    // Bits per second over the last seconds (0 until a batch arrived): the bytes of the last
    // kRateSeconds whole seconds (counted from the first batch) and of the running one, over the
    // time from the start of the oldest of them to the last batch, but over one second at least
    // (so the first second's figure grows to the rate).
    uint64_t bitsPerSecond = 0;

    // The first program present (see Program::present), or null.
    const Program* presentProgram() const;
    bool operator==(const Report&) const = default;
  };

  StreamInspector();
  ~StreamInspector();
  StreamInspector(const StreamInspector&) = delete;
  StreamInspector& operator=(const StreamInspector&) = delete;

  // Looks at a batch of whole 188-byte packets (a trailing partial packet is ignored) that all
  // came with isochronous `sy`, arriving at `now` (a steady clock's time: it only measures the
  // bit rate). EMI is looked at first: a batch with EMI set counts as encrypted whatever its
  // bytes hold.
  void inspect(std::span<const uint8_t> packets, uint8_t sy,
               std::chrono::steady_clock::time_point now);
  // Forgets everything (a new stream on another channel: its PAT, PMT and counters start anew).
  void reset();
  Report report() const;

 private:
  struct State;
  std::unique_ptr<State> state_;  // all of it made at construction
};

}  // namespace avs
