#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into corpus/<target>/, one file per seed.

Run from anywhere: python3 fuzz/make_seeds.py. The files are committed; the
build does not run this script. Each seed is a small, readable case that
reaches one path of the code, for the fuzzer to start from.
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(v):
    out = bytearray()
    v &= (1 << 64) - 1
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(key, payload):
    return bytes([key]) + varint(len(payload)) + payload


def fragment(text=None, color=None, extra=b""):
    body = b""
    if text is not None:
        body += field(0x0A, text)
    if color is not None:
        body += b"\x10" + varint(color)
    return field(0x0A, body + extra)


# ---- the notification decoder: the body of a text reply

UNMARSHAL = {
    "empty": b"",
    "one_fragment_coloured": fragment(b"abc", 12),
    "two_fragments": fragment(b"hello ") + fragment(b"world\n", 2),
    "colour_out_of_table": fragment(b"x", 16) + fragment(b"y", -1),
    "text_twice": field(0x0A, field(0x0A, b"first") + field(0x0A, b"second")),
    "unknown_fields_every_type": fragment(b"t", None,
                                          b"\x18\x05" + b"\x21" + b"8bytes!!" + field(0x2A, b"len")
                                          + b"\x35" + b"4byt")
                                 + b"\x18\x01",
    "group_skipped": fragment(b"g", None, b"\x1b\x08\x01\x1b\x1c\x1c") + b"\x0b\x0c",
    "text_as_group": field(0x0A, b"\x0b\x0c" + field(0x0A, b"t")),
    "fragment_without_text": fragment(None, 3),
    "text_as_varint": field(0x0A, b"\x08\x01"),
    "fragments_as_varint": b"\x08\x01",
    "truncated_fragment": fragment(b"abcdef")[:-2],
    "varint_overflow": b"\x0a" + b"\xff" * 10 + b"\x01",
    "negative_length": b"\x0a" + varint(-5),
    "end_group": b"\x0c",
    "field_zero": b"\x02\x00",
    "wire_type_6": b"\x0e",
    "deep_groups": b"\x1b" * 200 + b"\x1c" * 200,
    "request_shaped": field(0x0A, b"cmd") + field(0x12, b"arg") + field(0x12, b""),
    "twenty_fragments": b"".join(fragment(b"line %d\n" % i, i % 16) for i in range(20)),
    "long_text": fragment(b"y" * 300, 7),
}


# ---- the reply loop: control bytes, cut points, then the server's replies

def header(id_, size):
    return struct.pack("<hHi", id_, 0, size)


def text_reply(*texts, colours=()):
    colours = list(colours) + [None] * (len(texts) - len(colours))
    body = b"".join(fragment(t, c) for t, c in zip(texts, colours))
    return header(-3, len(body)) + body


RESULT = header(-1, 0)
HANDSHAKE_ANSWER = b"DFHack!\n\x01\x00\x00\x00"  # the fuzzer puts it before the replies
# The fuzzer's own -max_len default (kMaxInput in run_command_fuzzer.cc).
MAX_INPUT = 6 << 20

# The output's writes (output control bits 6-7).
WHOLE, EPIPE, NOTHING, HALF = range(4)


def run_input(replies, cuts=(), reset=False, write_mode=0, debug=False, stop=0,
              stop_on_flush=False, fail_call=0, bound=16, out_mode=WHOLE):
    """`cuts` are offsets into the whole stream, the handshake answer first; in a
    stream past 128 KiB the fuzzer scales them, so they are rounded down to its steps."""
    assert len(cuts) < 16 and stop < 16 and fail_call < 8 and bound < 64
    control = len(cuts) | (16 if reset else 0) | (write_mode << 5) | (128 if debug else 0)
    sink = stop | (16 if stop_on_flush else 0) | (fail_call << 5)
    output = bound | (out_mode << 6)
    length = len(HANDSHAKE_ANSWER) + len(replies)
    scale = max(1, length >> 16)
    assert all(c // scale < 1 << 16 for c in cuts)
    data = (bytes([control, sink, output]) + b"".join(struct.pack("<H", c // scale) for c in cuts)
            + replies)
    assert len(data) <= MAX_INPUT
    return data


TWO_TEXTS = text_reply(b"alpha\n") + text_reply(b"beta", b"\n", colours=(None, 4)) + RESULT
BIG_BODY = text_reply(b"x" * 70000) + RESULT
COLOURED = (text_reply(b"red", b"plain", b"green", colours=(12, None, 10))
            + text_reply(b"black", colours=(0,)) + text_reply(b"odd", colours=(-1,)) + RESULT)
# Bodies past the 4 MiB that the reader keeps: its buffer is mapped, grows as
# the bytes arrive and shrinks back for the replies after.
PAST_KEPT = text_reply(b"x" * (4608 << 10)) + text_reply(b"after\n") + RESULT
PAST_KEPT_COLOURED = (text_reply(*[bytes([65 + i % 26]) * (64 << 10) for i in range(70)],
                                 colours=[i % 16 for i in range(70)])
                      + text_reply(b"last", colours=(3,)) + header(-2, 3))

RUN_COMMAND = {
    "success_no_text": run_input(RESULT),
    "two_texts_whole": run_input(TWO_TEXTS),
    "two_texts_cut_everywhere": run_input(TWO_TEXTS, cuts=(3, 8, 11, 17, 20, 25, 30, 37, 44)),
    "two_texts_debug": run_input(TWO_TEXTS, debug=True),
    "handshake_in_pieces": run_input(TWO_TEXTS, cuts=(1, 5, 11, 12, 13)),
    "cut_short_in_body": run_input(TWO_TEXTS[:20]),
    "only_the_handshake": run_input(b""),
    "reset_between_replies": run_input(text_reply(b"a"), reset=True),
    "reset_in_body": run_input(text_reply(b"abcdef")[:10], reset=True),
    "reset_beside_handshake": run_input(b"", cuts=(6,), reset=True),
    "header_write_fails": run_input(TWO_TEXTS, write_mode=1),
    "body_write_fails": run_input(TWO_TEXTS, write_mode=2),
    "one_byte_writes": run_input(TWO_TEXTS, write_mode=3, cuts=(1, 2, 3, 14)),
    "fail_listed": run_input(text_reply(b"so far") + header(-2, 3)),
    "fail_zero": run_input(header(-2, 0)),
    "fail_unknown": run_input(header(-2, 42)),
    "fail_negative_unknown": run_input(header(-2, -4)),
    "negative_size": run_input(header(-3, -5)),
    "huge_size_few_bytes": run_input(header(-3, 0x7FFFFFFF) + b"\x0a\x03abc"),
    "other_id_with_body": run_input(header(5, 2) + b"zz"),
    "other_id_empty": run_input(header(1, 0)),
    "result_with_body": run_input(text_reply(b"a") + header(-1, 3) + b"abc" + text_reply(b"b")),
    "empty_text_replies": run_input(header(-3, 0) * 200 + text_reply(b"end") + RESULT),
    "undecodable_text": run_input(text_reply(b"kept") + header(-3, 2) + b"\x0a\x00" + RESULT),
    "big_body_in_pieces": run_input(BIG_BODY, cuts=(100, 30000, 65535)),
    # Two bytes per fragment: a decoder that keeps a record per fragment holds
    # some 60 times the body's size.
    "many_fragments_without_text": run_input(header(-3, 4000) + b"\x0a\x00" * 2000 + RESULT),
    "many_empty_texts": run_input(header(-3, 4000) + fragment(b"") * 1000 + RESULT),
    # The recording sink stops the call, the output's writes fail.
    "coloured": run_input(COLOURED, cuts=(20, 40), bound=63),
    "stop_at_second_fragment": run_input(COLOURED, stop=2, bound=0),
    "stop_at_last_fragment": run_input(COLOURED, stop=5, cuts=(30,)),
    "stop_at_first_flush": run_input(TWO_TEXTS, stop=1, stop_on_flush=True, cuts=(12, 26)),
    "stop_at_third_flush": run_input(TWO_TEXTS, stop=3, stop_on_flush=True, cuts=(12, 30, 53)),
    "stop_with_failed_request": run_input(TWO_TEXTS, stop=1, write_mode=2),
    "output_within_bound": run_input(TWO_TEXTS, bound=11, out_mode=EPIPE),
    "output_past_bound_epipe": run_input(TWO_TEXTS, bound=3, out_mode=EPIPE, cuts=(26,)),
    "output_second_write_epipe": run_input(COLOURED, bound=2, out_mode=EPIPE, fail_call=1,
                                           cuts=(30, 50)),
    "output_takes_nothing": run_input(TWO_TEXTS, bound=0, out_mode=NOTHING, fail_call=1,
                                      cuts=(26,)),
    "output_half_writes": run_input(BIG_BODY, bound=5, out_mode=HALF, cuts=(4000,)),
    # With the debug lines on, past the bound each fragment is a write of its own.
    "output_each_fragment": run_input(COLOURED, debug=True, bound=4, cuts=(30,)),
    "output_each_fragment_epipe": run_input(COLOURED, debug=True, bound=2, out_mode=EPIPE,
                                            fail_call=2),
    "past_kept_buffer": run_input(PAST_KEPT, cuts=(2 << 20, 4 << 20), stop=2, fail_call=1,
                                  out_mode=EPIPE),
    "past_kept_buffer_coloured": run_input(PAST_KEPT_COLOURED, cuts=(1 << 20, 3 << 20, 4 << 20),
                                           stop=2, stop_on_flush=True, bound=40,
                                           out_mode=HALF),
}


# ---- the option parser: arguments separated by zero bytes, program first

def argv(*args):
    return b"\0".join(a.encode() if isinstance(a, str) else a for a in args)


FLAGS = {
    "none": argv("tolvane"),
    "command": argv("tolvane", "echo", "hi"),
    "address_next": argv("tolvane", "-a", "127.0.0.1:5000", "echo"),
    "address_equals": argv("./tolvane", "--a=x=y", "-d", "cmd", "-a", "x"),
    "address_missing": argv("tolvane", "-a"),
    "address_takes_dash": argv("tolvane", "-a", "-d", "--"),
    "help_short": argv("tolvane", "-h", "cmd"),
    "help_long": argv("tolvane", "--help=1"),
    "bool_values": argv("tolvane", "-d=T", "-h=False", "-d=0", "--"),
    "bool_bad": argv("tolvane", "-d=maybe"),
    "bool_empty": argv("tolvane", "-d="),
    "bad_syntax": argv("tolvane", "---a"),
    "bad_syntax_equals": argv("tolvane", "-=x"),
    "undefined": argv("tolvane", "--x=1", "echo"),
    "dash_alone": argv("tolvane", "-", "-d"),
    "double_dash": argv("tolvane", "--", "-h"),
    "empty_argument": argv("tolvane", "", "-d"),
    "quoting": argv("prog\n", "-d=\x01\xff\"", "x"),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("unmarshal", UNMARSHAL)
    write("run_command", RUN_COMMAND)
    write("flags", FLAGS)


if __name__ == "__main__":
    main()
