#!/usr/bin/env python3
"""Writes the seed corpus of command_fuzzer (fuzz/corpus/command/).

Each step is (slot, flags, block); see the header comment of command_fuzzer.cc for the format.
File names are written as the media server would send them ("D:\\TV\\..." and "/tv/..." are
mapped into the recording directory) or with the fuzzer's tokens: "@R/" the recording directory,
"@S/" the sentinel directory beside it, "@T/" the root of the fuzzer's tree, which holds both and
the sentinel file "sentinel.ts". Run it after changing the seeds; it rewrites the whole corpus.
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

os.makedirs(OUT, exist_ok=True)
for stale in os.listdir(OUT):
    if stale not in SEEDS:
        os.remove(os.path.join(OUT, stale))
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print(f"{len(SEEDS)} seeds in {OUT}")
