#!/usr/bin/env python3
"""Writes the seed corpora of command_fuzzer (fuzz/corpus/command/) and stream_inspector_fuzzer
(fuzz/corpus/stream_inspector/).

command_fuzzer: 
Each step is (slot, flags, block); see the header comment of command_fuzzer.cc for the format.
File names are written as the media server would send them ("D:\\TV\\..." and "/tv/..." are
mapped into the recording directory) or with the fuzzer's tokens: "@R/" the recording directory,
"@S/" the sentinel directory beside it, "@T/" the root of the fuzzer's tree, which holds both and
the sentinel file "sentinel.ts".

stream_inspector_fuzzer: each batch is (sy, flags, packets, partial bytes); see the header comment
of stream_inspector_fuzzer.cc for the format. The packets are made here: sections with correct
CRCs, packets with chosen PIDs, counters and flags.

Run it after changing the seeds; it rewrites both corpora.
"""
import os

CLOSE, FRESH, CLOCK, REPEAT, LOOPBACK, ACT = 4, 8, 16, 32, 64, 128
# The fuzzer's own actions (ACT steps): the first byte of the block.
PROBE, SELECT, TEN_SECONDS = "\x00", "\x01", "\x02"
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "command")


def script(*steps):
    data = bytearray()
    for slot, flags, block in steps:
        block = block.encode("latin-1") if isinstance(block, str) else block
        data += bytes([slot | flags, len(block)]) + block
    return bytes(data)


def one(line, flags=0):
    return script((0, flags, line))


SEEDS = {
    "noop": one("NOOP\r\n"),
    "noop_lf": one("NOOP\n"),
    "noop_cr": one("NOOP\r"),
    "version": one("VERSION\r\n"),
    "lowercase": one("noop\r\n"),
    "empty_line": one("\r\nNOOP\r\n"),
    "two_lines": one("NOOP\r\nVERSION\r\n"),
    "trailing_fragment": script((0, 0, "NOOP\r\nVER"), (1, 0, "SION\r\n")),
    "split_three": script((0, 0, "NO"), (0, 0, "O"), (0, 0, "P\r\n")),
    "interleaved": script((0, 0, "NO"), (1, 0, "VERS"), (0, 0, "OP\r\n"), (1, 0, "ION\n")),
    "closed_fragment": script((0, CLOSE, "VER"), (1, 0, "SION\r\n")),
    "start": one("START FireWire Box Cable|5|123456789|/tv/show ts|Great\r\n"),
    "start_spaces": one("START  a | 5 |x| /tv/my show | q \r\n"),
    "start_short": one("START a|5|x\r\n"),
    "start_bar_glued": one("START|a|5|x|f|q\r\n"),
    "buffer": one("BUFFER a|5|1880000|/tv/ring|q\r\n"),
    "buffer_zero": one("BUFFER a|5|0|ring|q\r\n"),
    "buffer_empty_size": one("BUFFER a|5||ring|q\r\n"),
    "buffer_12ab": one("BUFFER a|5|12ab|ring|q\r\n"),
    "buffer_negative": one("BUFFER a|5|-5|ring|q\r\n"),
    "stop": one("STOP\r\n"),
    "get_size": one("GET_SIZE\r\n"),
    "get_file_size": one("GET_FILE_SIZE /tv/existing.ts\r\n"),
    "get_file_size_empty": one("GET_FILE_SIZE\r\n"),
    "tune_empty": one("TUNE\r\n"),
    "autotune": one("AUTOTUNE 7\r\n"),
    "switch_idle": one("SWITCH 5|/tv/next\r\n"),
    "session": script(
        (0, 0, "VERSION\r\n"),
        (1, FRESH, "START FireWire Box Cable|5|999999999|/tv/one|Great\r\n"),
        (2, FRESH, "GET_FILE_SIZE /tv/one\r\n"),
        (3, FRESH, "TUNE 9\r\n"),
        (0, FRESH, "SWITCH 7|/tv/two\r\n"),
        (1, FRESH, "GET_FILE_SIZE /tv/two\r\n"),
        (2, FRESH, "GET_SIZE\r\n"),
        (3, FRESH, "STOP\r\n"),
    ),
    "ring_session": script(
        (0, 0, "BUFFER Box|5|376000|/tv/ring|Great\r\n"),
        (1, FRESH, "BUFFER_SWITCH 8|376000|/tv/ring2\r\n"),
        (2, FRESH, "BUFFER_SWITCH 9|D:\\TV\\ring3\r\n"),
        (3, FRESH, "GET_FILE_SIZE /tv/ring3\r\n"),
    ),
    "time_out": script((0, CLOCK, "START a|5|0|/tv/quiet|q\r\n"), (1, CLOCK, "GET_SIZE\r\n")),
    "polled": script((0, 0, "START a|5|0|/tv/polled|q\r\n"), (1, FRESH | CLOCK, "NOOP\r\n")),
    "long_line": script((0, REPEAT, "A" * 250)),
    "long_then_end": script((0, REPEAT, "B" * 200), (0, 0, "\r\n")),
    "many_lines": script((0, REPEAT, "NOOP\r\n")),
    "odd_bytes": one(b"\x00\xff\x01NOOP\t\x0b\x0c\r\n\x7f"),
    "nul_in_name": one(b"GET_FILE_SIZE a\x00b\r\n"),
    "tabs_after_end": one("NOOP\r\n\tVERSION\r\n  \r\n"),
    "backslash_name": one("START a|5|0|D:\\tv\\show|q\r\n"),
    "unknown_words": script((0, 0, "SCAN 1\r\n"), (1, 0, "\r\n"), (2, 0, "  \r\n")),
    "loopback_noop": script((0, FRESH | LOOPBACK, "NOOP\r\n")),
    "loopback_split": script((1, FRESH | LOOPBACK, "VER"), (1, 0, "SION\r\n")),
    # Five fresh connections for four places: the oldest idle one gives way to each newcomer.
    "evict_oldest": script(
        (0, FRESH | LOOPBACK, "NO"), (1, FRESH | LOOPBACK, "VE"), (2, FRESH, "GET"),
        (3, FRESH | LOOPBACK, ""), (0, FRESH | LOOPBACK, "NOOP\r\n"), (1, 0, "RSION\r\n"),
    ),
    "line_time_out": script(
        (0, 0, "NO"), (3, ACT, TEN_SECONDS), (0, 0, "OP"), (3, ACT, TEN_SECONDS), (0, 0, "\r\n"),
    ),
    "idle_past_time_out": script((0, FRESH | LOOPBACK | CLOCK, "VERS")),
    # "full" leads to /dev/full: a symlink and a device, refused before anything is written.
    "full_disk": script(
        (0, 0, "START a|5|0|/tv/full|q\r\n"), (3, ACT, PROBE), (1, 0, "GET_FILE_SIZE /tv/full\r\n"),
        (2, 0, "GET_SIZE\r\n"), (3, FRESH, "STOP\r\n"),
    ),
    "probe_session": script(
        (0, 0, "START a|5|0|/tv/one|q\r\n"), (1, 0, "SWITCH 6|/tv/two\r\n"), (3, ACT, PROBE),
        (2, 0, "STOP\r\n"), (3, ACT, PROBE),
    ),
    "fail_open": script((3, ACT, SELECT + "\x01"), (0, 0, "START a|5|0|/tv/x|q\r\n")),
    "fail_tune": script(
        (3, ACT, SELECT + "\x02"), (0, 0, "START a|5|0|/tv/x|q\r\n"), (1, 0, "TUNE 8\r\n"),
    ),
    "fail_receiver": script((3, ACT, SELECT + "\x03"), (0, 0, "BUFFER a|5|376000|/tv/r|q\r\n")),
    "fail_stream": script(
        (3, ACT, SELECT + "\x04"), (0, 0, "START a|5|0|/tv/x|q\r\n"), (1, 0, "GET_SIZE\r\n"),
    ),
    # Names through the prefix map and past the recording directory's checks.
    "windows_names": script(
        (0, 0, "START a|5|0|D:\\TV\\show.ts|q\r\n"), (1, 0, "GET_FILE_SIZE D:\\TV\\show.ts\r\n"),
        (2, 0, "SWITCH 6|D:\\TV\\sub\\next.ts\r\n"), (3, ACT, PROBE),
        (0, FRESH, "GET_FILE_SIZE D:\\TV\\sub\\next.ts\r\n"), (1, FRESH, "STOP\r\n"),
    ),
    "windows_lowercase": one("START a|5|0|d:\\tv\\show.ts|q\r\n"),
    "dotdot_mapped": script(
        (0, 0, "START a|5|0|D:\\TV\\..\\sentinel.ts|q\r\n"),
        (1, 0, "START a|5|0|/tv/../sentinel/x.ts|q\r\n"),
        (2, 0, "START a|5|0|/tv/sub/../../sentinel.ts|q\r\n"),
        (3, 0, "GET_FILE_SIZE @R/../sentinel.ts\r\n"),
        (0, FRESH, "BUFFER a|5|376000|D:\\TV\\sub\\..\\..\\sentinel\\r|q\r\n"),
    ),
    "dotdot_inside": script(
        (0, 0, "START a|5|0|@R/sub/../kept.ts|q\r\n"), (1, 0, "START a|5|0|@R/./sub/./x.ts|q\r\n"),
        (2, 0, "GET_FILE_SIZE /tv/sub/x.ts\r\n"), (3, FRESH, "STOP\r\n"),
    ),
    "symlinks_out": script(
        (0, 0, "START a|5|0|@R/outdir/x.ts|q\r\n"), (1, 0, "START a|5|0|@R/outfile|q\r\n"),
        (2, 0, "START a|5|0|/tv/dangling|q\r\n"), (3, 0, "START a|5|0|/tv/up/x.ts|q\r\n"),
        (0, FRESH, "BUFFER a|5|376000|@R/uptarget|q\r\n"),
        (1, FRESH, "START a|5|0|@R/linked|q\r\n"), (2, FRESH, "GET_FILE_SIZE @R/outfile\r\n"),
        (3, FRESH, "GET_FILE_SIZE /tv/up\r\n"),
    ),
    "symlink_inside": script(
        (0, 0, "START a|5|0|@R/inner/x.ts|q\r\n"), (1, 0, "GET_FILE_SIZE /tv/inner/x.ts\r\n"),
        (2, 0, "GET_FILE_SIZE /tv/sub/x.ts\r\n"), (3, ACT, PROBE), (3, 0, "STOP\r\n"),
    ),
    "fifo": script(
        (0, 0, "START a|5|0|@R/fifo|q\r\n"), (1, 0, "BUFFER a|5|376000|/tv/fifo|q\r\n"),
        (2, 0, "GET_FILE_SIZE /tv/fifo\r\n"), (3, 0, "START a|5|0|/tv/ok.ts|q\r\n"),
        (0, FRESH, "SWITCH 6|D:\\TV\\fifo\r\n"), (1, FRESH, "GET_FILE_SIZE /tv/ok.ts\r\n"),
    ),
    "subdirectory": script(
        (0, 0, "START a|5|0|@R/sub|q\r\n"), (1, 0, "START a|5|0|@R/sub/|q\r\n"),
        (2, 0, "GET_FILE_SIZE /tv/sub\r\n"), (3, 0, "START a|5|0|/tv/sub/deep.ts|q\r\n"),
        (0, FRESH, "SWITCH 6|/tv/sub\r\n"), (1, FRESH, "GET_FILE_SIZE /tv/sub/deep.ts\r\n"),
        (2, FRESH, "GET_FILE_SIZE @R\r\n"),
    ),
    "existing_file": script(
        (0, 0, "GET_FILE_SIZE /tv/existing.ts\r\n"), (1, 0, "START a|5|0|/tv/existing.ts|q\r\n"),
        (2, 0, "GET_FILE_SIZE /tv/existing.ts\r\n"), (3, ACT, PROBE),
    ),
    "switch_outside": script(
        (0, 0, "START a|5|0|@R/a.ts|q\r\n"), (1, 0, "SWITCH 6|@S/b.ts\r\n"),
        (2, 0, "SWITCH 6|/etc/orvane-b.ts\r\n"), (3, 0, "SWITCH 6|@R/../sentinel.ts\r\n"),
        (0, FRESH, "SWITCH 6|@T/c.ts\r\n"), (1, FRESH, "SWITCH 6|relative.ts\r\n"),
        (2, FRESH, "SWITCH 6|@R/outfile\r\n"), (3, FRESH, "GET_FILE_SIZE @R/a.ts\r\n"),
    ),
    "buffer_switch_outside": script(
        (0, 0, "BUFFER a|5|376000|@R/ring.ts|q\r\n"), (1, 0, "BUFFER_SWITCH 6|376000|@S/r.ts\r\n"),
        (2, 0, "BUFFER_SWITCH 6|376000|D:\\TV\\..\\r.ts\r\n"),
        (3, 0, "BUFFER_SWITCH 6|376000|@R/dangling\r\n"), (0, FRESH, "GET_SIZE\r\n"),
    ),
    "outside_names": script(
        (0, 0, "START a|5|0|@S/x.ts|q\r\n"), (1, 0, "START a|5|0|/etc/orvane-x.ts|q\r\n"),
        (2, 0, "START a|5|0|relative.ts|q\r\n"), (3, 0, "START a|5|0|@T/x.ts|q\r\n"),
        (0, FRESH, "BUFFER a|5|376000|\\etc\\orvane-r|q\r\n"),
    ),
    "sentinel_file_size": script(
        (0, 0, "GET_FILE_SIZE @T/sentinel.ts\r\n"), (1, 0, "GET_FILE_SIZE @S/\r\n"),
        (2, 0, "GET_FILE_SIZE /tv/outfile\r\n"), (3, 0, "GET_FILE_SIZE D:\\TV\\uptarget\r\n"),
        (0, FRESH, "GET_FILE_SIZE /tv/linked\r\n"),
    ),
    # A name spread over three blocks, past the recording directory's name.
    "split_name": script((0, 0, "START a|5|0|@R/"), (0, 0, "sp"), (0, 0, "lit.ts|q\r\n")),
}



# --- stream_inspector_fuzzer ---------------------------------------------------------------------

RESET = 0x10
# Clock steps (bits 7-5 of a batch's first byte), as in kSteps of the fuzzer.
STEP_0, STEP_1MS, STEP_40MS, STEP_250MS, STEP_999MS, STEP_1S, STEP_7S, STEP_BACK = range(8)
PROTECTED_SY = 0x0C
TS = 188


def mpeg_crc(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def section(table_id, extension, body, version=0, number=0, last=0, length=None):
    length = 5 + len(body) + 4 if length is None else length
    head = bytes([table_id, 0xB0 | (length >> 8 & 0x0F), length & 0xFF, extension >> 8,
                  extension & 0xFF, 0xC1 | (version & 0x1F) << 1, number, last])
    whole = head + bytes(body)
    return whole + mpeg_crc(whole).to_bytes(4, "big")


def pat(programs, version=0, **kwargs):
    body = b"".join(bytes([n >> 8, n & 0xFF, 0xE0 | pid >> 8, pid & 0xFF]) for n, pid in programs)
    return section(0x00, 1, body, version, **kwargs)


def pmt(program, pcr_pid, streams, version=0, descriptor_bytes=0):
    body = bytes([0xE0 | pcr_pid >> 8, pcr_pid & 0xFF, 0xF0, 0])
    for stream_type, pid in streams:
        body += bytes([stream_type, 0xE0 | pid >> 8, pid & 0xFF, 0xF0 | descriptor_bytes >> 8,
                       descriptor_bytes & 0xFF]) + b"\x05" * descriptor_bytes
    return section(0x02, program, body, version)


class Ts:
    """Packets back to back, the continuity counters running per PID."""

    def __init__(self):
        self.data, self.next = bytearray(), {}

    def packet(self, pid, payload=b"", start=False, counter=None, scrambling=0, error=False,
               control=1, adaptation=None, adaptation_length=None):
        if counter is None:
            counter = self.next.get(pid, 0)
        if control & 1:
            self.next[pid] = (counter + 1) & 0x0F
        out = bytearray([0x47, error << 7 | start << 6 | pid >> 8, pid & 0xFF,
                         scrambling << 6 | control << 4 | counter])
        if control & 2:
            adaptation = adaptation or b""
            out += bytes([len(adaptation) if adaptation_length is None else adaptation_length])
            out += adaptation
        out += payload
        self.data += out[:TS] + b"\xff" * (TS - len(out))
        return self

    def sections(self, pid, sections):
        """Sections packed as a multiplexer packs them (pointer_field to the first start)."""
        stream = b"".join(sections)
        starts = [sum(len(x) for x in sections[:k]) for k in range(len(sections))]
        at = 0
        while at < len(stream):
            inside = [s for s in starts if at <= s < at + 183]
            if inside:
                self.packet(pid, bytes([inside[0] - at]) + stream[at : at + 183], start=True)
                at += 183
            else:
                end = min([s for s in starts if s > at] + [len(stream)], default=len(stream))
                take = min(184, end - at)
                self.packet(pid, stream[at : at + take])
                at += take
        return self

    def take(self):
        data, self.data = bytes(self.data), bytearray()
        return data


def batches(*steps):
    """Steps of (data, sy, flags): the data cut into batches of at most 255 packets."""
    out = bytearray()
    for data, sy, flags in steps:
        while True:
            packets, rest = divmod(len(data), TS)
            packets = min(packets, 255)
            partial = rest if packets < 255 else 0
            out += bytes([sy | (flags & 0xF0), packets, partial]) + data[: packets * TS + partial]
            data = data[packets * TS + partial :]
            flags &= ~RESET & 0xFF  # before the step's first batch only
            if not data:
                break
    return bytes(out)


def clock(step):
    return step << 5


def virtual_box(count, scrambled=False):
    """A stream like the virtual box's: PAT, PMT (stream type 0x06 on 0x0100), data with PCRs."""
    ts = Ts()
    for i in range(count):
        if i % 64 == 0:
            ts.sections(0, [pat([(1, 0x1000)])])
        elif i % 64 == 1:
            ts.sections(0x1000, [pmt(1, 0x0100, [(0x06, 0x0100)])])
        else:
            payload = b"ORVN" + (5).to_bytes(4, "big") + i.to_bytes(8, "big")
            ts.packet(0x0100, payload, control=3, adaptation=bytes([0x10]) + bytes(6),
                      scrambling=2 if scrambled else 0)
    return ts.take()


def pseudo_random(length, seed):
    out, x = bytearray(), seed
    for _ in range(length):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(x >> 16 & 0xFF)
    return bytes(out)


def split_sections():
    streams = [(0x80 + i, 0x0400 + i) for i in range(20)]
    ts = Ts()
    ts.sections(0, [pat([(1, 0x0200), (2, 0x0300)])])
    ts.sections(0x0200, [pmt(1, 0x0400, streams, descriptor_bytes=14)])
    # Two PMTs in one packet, then a PAT after a section of another table that ends mid-packet.
    ts.sections(0x0300, [pmt(2, 0x0310, [(0x1B, 0x0310)]), pmt(2, 0x0310, [(0x1B, 0x0310)], 1)])
    ts.sections(0, [section(0x7E, 1, bytes(170)), pat([(1, 0x0200), (2, 0x0300)], 1)])
    ts.packet(0x0413).packet(0x0310)
    return ts.take()


def continuity():
    ts = Ts()
    for counter in (14, 15, 0, 0, 1, 1, 1, 3):
        ts.packet(0x0123, b"x", counter=counter)
    ts.packet(0x0123, b"y", counter=9, control=3, adaptation=b"\x80")  # announced jump
    ts.packet(0x0123, counter=4, control=2, adaptation=b"\x80")  # no payload
    ts.packet(0x0123, b"z", counter=7, control=0)  # reserved
    for i in range(20):
        ts.packet(0x1FFF, counter=i * 7 & 0x0F)
    return ts.take()


def psi_continuity():
    """A PMT over three packets, with its middle packet repeated, lost, corrupted."""
    ts = Ts()
    ts.sections(0, [pat([(1, 0x0200)])])
    table = Ts()
    table.sections(0x0200, [pmt(1, 0x0400, [(0x02, 0x0400 + i) for i in range(10)],
                                descriptor_bytes=40)])
    first, middle, last = (table.data[k * TS : (k + 1) * TS] for k in range(3))
    corrupted = bytearray(middle)
    corrupted[1] |= 0x80
    for packets in ((first, middle, middle, last), (first, last), (first, corrupted, last),
                    (middle, last), (first, first, first, middle, last)):
        for p in packets:
            ts.data += p
    return ts.take()


def adaptation_fields():
    ts = Ts()
    pcr = bytes([0x10]) + bytes(6)
    ts.packet(0x0100, control=3, adaptation=pcr)
    ts.packet(0x0100, control=2, adaptation=pcr, adaptation_length=183)
    ts.packet(0x0100, control=3, adaptation=pcr, adaptation_length=184)
    ts.packet(0x0100, control=3, adaptation=pcr, adaptation_length=255)
    ts.packet(0x0100, control=3, adaptation=bytes([0x10]) + bytes(5))
    ts.packet(0x0100, control=3, adaptation=b"")
    ts.packet(0x0100, control=0, payload=bytes([7]) + pcr)
    ts.packet(0x0100, error=True)
    return ts.take()


def bad_sections():
    ts = Ts()
    good = pat([(1, 0x0200)])
    bad_crc = good[:-1] + bytes([good[-1] ^ 1])
    ts.sections(0, [bad_crc])
    ts.sections(0, [section(0x00, 1, bytes(1022 - 9))])  # section_length 1022
    ts.sections(0, [section(0x00, 1, b"", length=7)])
    ts.packet(0, bytes([190]) + good, start=True)  # pointer_field beyond the packet
    ts.packet(0, bytes([0]) + good + b"\xff" + pat([(7, 0x0700)], 1), start=True)
    ts.sections(0, [good])
    return ts.take()


def pat_versions():
    ts = Ts()
    ts.sections(0, [pat([(0, 0x0010), (1, 0x0200), (2, 0x0300)])])
    ts.sections(0x0200, [pmt(1, 0x0210, [(0x02, 0x0210)])])
    ts.sections(0x0300, [pmt(2, 0x0310, [(0x1B, 0x0310)])])
    ts.packet(0x0210, scrambling=2).packet(0x0310)
    ts.sections(0, [pat([(2, 0x0300), (3, 0x0500), (4, 0x0200)], 1)])
    ts.sections(0x0200, [pmt(1, 0x0210, [(0x02, 0x0210)]), pmt(4, 0x0211, [(0x81, 0x0211)])])
    ts.packet(0x0210, scrambling=2).packet(0x0310, scrambling=3)
    return ts.take()


def many_programs():
    ts = Ts()
    programs = [(n, 0x0100 * n) for n in range(1, 13)]
    ts.sections(0, [pat(programs[:5], 3, number=0, last=1), pat(programs[5:], 3, number=1, last=1)])
    for n, pid in programs:
        ts.sections(pid, [pmt(n, 0x1FFF, [(0x02, pid + s) for s in range(1, 20)])])
        ts.packet(pid + 1)
    return ts.take()


INSPECTOR_SEEDS = {
    "empty": b"",
    "virtual_box": batches((virtual_box(70), 0, clock(STEP_40MS))),
    "virtual_box_batches": b"".join(
        batches((chunk, 0, clock(STEP_1MS)))
        for stream in [virtual_box(140)]
        for chunk in (stream[k : k + 7 * TS] for k in range(0, len(stream), 7 * TS))
    ),
    "protected": batches((virtual_box(40, scrambled=True), PROTECTED_SY, clock(STEP_40MS))),
    "scrambled_then_clear": batches(
        (virtual_box(20), 0, clock(STEP_0)), (virtual_box(20, scrambled=True)[2 * TS :], 0, clock(STEP_1S)),
        (virtual_box(20)[2 * TS :], 0, clock(STEP_1S)),
    ),
    "emi_noise": batches((pseudo_random(20 * TS, 7), PROTECTED_SY, clock(STEP_1S))),
    "garbage": pseudo_random(3000, 1),
    "null_only": batches((b"".join(bytes([0x47, 0x1F, 0xFF, 0x10 | i & 0x0F]) + b"\xff" * 184
                                   for i in range(30)), 0, clock(STEP_999MS))),
    "split_sections": batches((split_sections(), 0, clock(STEP_1MS))),
    "split_one_packet_a_batch": b"".join(
        batches((p, 0, clock(STEP_1MS)))
        for stream in [split_sections()]
        for p in (stream[k : k + TS] for k in range(0, len(stream), TS))
    ),
    "continuity": batches((continuity(), 0, clock(STEP_1MS))),
    "psi_continuity": batches((psi_continuity(), 0, clock(STEP_1MS))),
    "adaptation_fields": batches((adaptation_fields(), 0, clock(STEP_1MS))),
    "bad_sections": batches((bad_sections(), 0, clock(STEP_1MS))),
    "pat_versions": batches((pat_versions(), 0, clock(STEP_250MS))),
    "many_programs": batches((many_programs(), 0, clock(STEP_1MS))),
    "reset_midway": batches(
        (virtual_box(10), 0, clock(STEP_1S)), (virtual_box(10), PROTECTED_SY, RESET | clock(STEP_7S)),
        (split_sections(), 0, RESET | clock(STEP_0)),
    ),
    "clock": batches(
        (virtual_box(5), 0, clock(STEP_0)), (virtual_box(5), 0, clock(STEP_1S)),
        (virtual_box(5), 0, clock(STEP_BACK)), (virtual_box(5), 0, clock(STEP_7S)),
        (virtual_box(5), 0, clock(STEP_250MS)),
    ),
    "partial_packets": bytes([0, 1, 100]) + virtual_box(2)[: TS + 100]
    + bytes([0, 0, 187]) + virtual_box(1)[:187],
}


def write(directory, seeds):
    """Writes the seeds, removing the files of seeds no longer made; files named "found_..." are
    inputs the fuzzer found, kept as they are."""
    os.makedirs(directory, exist_ok=True)
    for stale in os.listdir(directory):
        if stale not in seeds and not stale.startswith("found_"):
            os.remove(os.path.join(directory, stale))
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {directory}")


write(OUT, SEEDS)
write(os.path.join(HERE, "corpus", "stream_inspector"), INSPECTOR_SEEDS)
