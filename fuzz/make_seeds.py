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


def text_reply(*texts, colors=()):
    colors = list(colors) + [None] * (len(texts) - len(colors))
    body = b"".join(fragment(t, c) for t, c in zip(texts, colors))
    return header(-3, len(body)) + body


RESULT = header(-1, 0)
HANDSHAKE_ANSWER = b"DFHack!\n\x01\x00\x00\x00"  # the fuzzer puts it before the replies
# The fuzzer's own -max_len default (kMaxInput in run_command_fuzzer.cc).
MAX_INPUT = 6 << 20

# The output's writes (output control bits 6-7).
WHOLE, EPIPE, NOTHING, HALF = range(4)
# The calls after the first ShakeHands, a byte each: bits 0-2 the kind, bit 3
# a ShakeHands before it, bits 4-7 its choice (below).
RUN, CALL, BIND, GET_VERSION, GET_DF_VERSION, CORE_SUSPEND, CORE_RESUME, RUN_LUA = range(8)
SHAKE_FIRST = 8
# CallMethod's ids (kIds in run_command_fuzzer.cc), BindMethod's names (kMethods).
IDS = (0, 1, 7, 300, 32767, -1, -4, -32768)
METHODS = ("echo_standin", "echo_core", "echo_empty_input", "get_version", "get_version_int",
           "get_df_version", "core_suspend", "core_resume", "run_lua")
RUN_AGAIN = (RUN, RUN)
SHAKE_AND_RUN = (RUN, RUN | SHAKE_FIRST)
RUN_TWICE = (RUN, RUN, RUN)


def call_method(id_, with_input=False):
    return CALL | (IDS.index(id_) << 5) | (16 if with_input else 0)


def bind(method):
    return BIND | (METHODS.index(method) << 4)


# What the recording sink does at its k-th call (byte 4, bits 0-1).
STOP, CLOSE, CLOSE_AND_STOP, NESTED = range(4)
# Which allocations fail (byte 4, bits 2-3): none, allocation m, m and every
# later one, every one of 64 << m bytes or more.
NO_FAULTS, FAIL_ONE, FAIL_FROM, FAIL_LARGE = range(4)
# The stream's fault at its step N, which is m (byte 5, bits 3-5): the N-th
# read or write call (each counted from the connection's first, from 0) calls
# Cancel, times out, or takes nothing; or a Cancel comes before the
# connection's N-th call (the first ShakeHands is call 0).
(NO_STEP_FAULT, CANCEL_IN_READ, CANCEL_IN_WRITE, READ_TIMES_OUT, WRITE_TIMES_OUT,
 WRITE_TAKES_NOTHING, CANCEL_BEFORE_CALL, MAPPING_FAILS) = range(8)


def run_input(replies, cuts=(), reset=False, write_mode=0, debug=False, act_at=0,
              on_flush=False, fail_call=0, bound=16, out_mode=WHOLE, answer=True,
              shake_write_fails=False, quit_fails=False, close_fails=False,
              nothing_at_end=False, calls=(), faults_from_shake=False, act=STOP,
              faults=NO_FAULTS, fault_at=0, sink_cancels=False, output_eagain=False,
              step_fault=NO_STEP_FAULT, step=None, honours=False, bounded_again=False):
    """`cuts` are offsets into the whole stream: the handshake answer first, unless
    `answer` is false, when `replies` are the whole stream, the answer included.
    In a stream past 128 KiB the fuzzer scales them, so they are rounded down to
    its steps. `calls`: the call bytes; none, one RunCommand. `step`: the stream
    fault's step, which is also `fault_at`."""
    if step is not None:
        assert fault_at in (0, step)
        fault_at = step
    assert len(cuts) < 16 and act_at < 16 and fail_call < 8 and bound < 64 and fault_at < 16
    assert len(calls) < 8
    control = len(cuts) | (16 if reset else 0) | (write_mode << 5) | (128 if debug else 0)
    sink = act_at | (16 if on_flush else 0) | (fail_call << 5)
    output = bound | (out_mode << 6)
    plan = calls
    calls = ((0 if answer else 1) | (2 if shake_write_fails else 0) | (4 if quit_fails else 0)
             | (8 if close_fails else 0) | (16 if nothing_at_end else 0)
             | (32 if sink_cancels else 0) | (64 if output_eagain else 0)
             | (128 if faults_from_shake else 0))
    counts = len(plan) | (step_fault << 3) | (64 if honours else 0) | (128 if bounded_again else 0)
    acts = act | (faults << 2) | (fault_at << 4)
    length = (len(HANDSHAKE_ANSWER) if answer else 0) + len(replies)
    scale = max(1, length >> 16)
    assert all(c // scale < 1 << 16 for c in cuts)
    data = (bytes([control, sink, output, calls, acts, counts])
            + b"".join(struct.pack("<H", c // scale) for c in cuts) + bytes(plan) + replies)
    assert len(data) <= MAX_INPUT
    return data


TWO_TEXTS = text_reply(b"alpha\n") + text_reply(b"beta", b"\n", colors=(None, 4)) + RESULT
BIG_BODY = text_reply(b"x" * 70000) + RESULT
COLORED = (text_reply(b"red", b"plain", b"green", colors=(12, None, 10))
           + text_reply(b"black", colors=(0,)) + text_reply(b"odd", colors=(-1,)) + RESULT)
# Bodies past the 4 MiB that the reader keeps: its buffer is mapped, grows as
# the bytes arrive and shrinks back for the replies after.
PAST_KEPT = text_reply(b"x" * (4608 << 10)) + text_reply(b"after\n") + RESULT
PAST_KEPT_COLORED = (text_reply(*[bytes([65 + i % 26]) * (64 << 10) for i in range(70)],
                                colors=[i % 16 for i in range(70)])
                     + text_reply(b"last", colors=(3,)) + header(-2, 3))
# A body past the 1 MiB from which the reader maps its buffer.
PAST_MAPPED = text_reply(b"m" * (1536 << 10)) + RESULT
# 1.2 MiB in fragments of 4 KiB, in one reply: past the bound they fill the
# BoundedOutput's 1 MiB batch, with no Flush in between.
SMALL_FRAGMENTS = text_reply(*[bytes([97 + i % 26]) * 4096 for i in range(300)]) + RESULT
# Many small fragments over more than one output chunk (4000 bytes, then 64 KiB),
# in a body that the reader's first buffer holds.
TWELVE_KIB = text_reply(*[b"%04d" % i * 16 for i in range(192)]) + RESULT

# A reply that leaves 4 bytes of the next header at the end of the reader's
# first buffer (16 KiB, filled by the handshake's read): reading the header
# grows the buffer to 128 KiB.
HEADER_ACROSS_THE_BUFFER = text_reply(b"h" * 16354) + RESULT
assert len(HANDSHAKE_ANSWER) + len(HEADER_ACROSS_THE_BUFFER) - len(RESULT) == (16 << 10) - 4

# The replies of the calls beyond RunCommand: a result with its output, a
# bind's result with its id, a failure with its code.
def result(body=b""):
    return header(-1, len(body)) + body


def bind_reply(id_):
    return result(b"\x08" + varint(id_))


def fail(code):
    return header(-2, code)


def string_message(text):
    return field(0x0A, text)


# Each typed call once, each bound on its first use.
EVERY_TYPED_CALL = (bind_reply(2) + result(string_message(b"standin 0.4.0"))
                    + bind_reply(3) + result(string_message(b"0.47.05"))
                    + bind_reply(4) + text_reply(b"suspended") + result(b"\x08\x01")
                    + bind_reply(5) + result(b"\x08" + varint(-1))
                    + bind_reply(6) + text_reply(b"lua says")
                    + result(field(0x0A, b"a") + field(0x0A, b"") + field(0x0A, b"c")))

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
    "colored": run_input(COLORED, cuts=(20, 40), bound=63),
    "stop_at_second_fragment": run_input(COLORED, act_at=2, bound=0),
    "stop_at_last_fragment": run_input(COLORED, act_at=5, cuts=(30,)),
    "stop_at_first_flush": run_input(TWO_TEXTS, act_at=1, on_flush=True, cuts=(12, 26)),
    "stop_at_third_flush": run_input(TWO_TEXTS, act_at=3, on_flush=True, cuts=(12, 30, 53)),
    "stop_with_failed_request": run_input(TWO_TEXTS, act_at=1, write_mode=2),
    "output_within_bound": run_input(TWO_TEXTS, bound=11, out_mode=EPIPE),
    "output_past_bound_epipe": run_input(TWO_TEXTS, bound=3, out_mode=EPIPE, cuts=(26,)),
    "output_second_write_epipe": run_input(COLORED, bound=2, out_mode=EPIPE, fail_call=1,
                                           cuts=(30, 50)),
    "output_takes_nothing": run_input(TWO_TEXTS, bound=0, out_mode=NOTHING, fail_call=1,
                                      cuts=(26,)),
    "output_half_writes": run_input(BIG_BODY, bound=5, out_mode=HALF, cuts=(4000,)),
    # With the debug lines on, past the bound each fragment is a write of its own.
    "output_each_fragment": run_input(COLORED, debug=True, bound=4, cuts=(30,)),
    "output_each_fragment_epipe": run_input(COLORED, debug=True, bound=2, out_mode=EPIPE,
                                            fail_call=2),
    "past_kept_buffer": run_input(PAST_KEPT, cuts=(2 << 20, 4 << 20), act_at=2, fail_call=1,
                                  out_mode=EPIPE),
    "past_kept_buffer_colored": run_input(PAST_KEPT_COLORED, cuts=(1 << 20, 3 << 20, 4 << 20),
                                          act_at=2, on_flush=True, bound=40, out_mode=HALF),
    "small_fragments_fill_the_batch": run_input(SMALL_FRAGMENTS, bound=7, cuts=(300000,)),
    # The handshake, as the input gives it: whole in pieces, wrong, cut short,
    # cut by a reset, a wrong byte seen only after a cut; its request's write fails.
    "answer_given_whole": run_input(HANDSHAKE_ANSWER + TWO_TEXTS, answer=False,
                                    cuts=(2, 9, 12, 20)),
    "answer_wrong": run_input(b"HTTP/1.1 400 Bad Request\r\n", answer=False),
    "answer_cut_short": run_input(HANDSHAKE_ANSWER[:7], answer=False),
    "answer_cut_after_nine": run_input(HANDSHAKE_ANSWER[:9], answer=False, cuts=(4,)),
    "answer_reset": run_input(HANDSHAKE_ANSWER[:5], answer=False, reset=True),
    "answer_reset_beside": run_input(HANDSHAKE_ANSWER[:10], answer=False, reset=True,
                                     cuts=(3,)),
    "answer_wrong_after_cut": run_input(HANDSHAKE_ANSWER[:8] + b"\x02\x00\x00\x00" + RESULT,
                                        answer=False, cuts=(5, 10)),
    "answer_nothing": run_input(b"", answer=False, nothing_at_end=True),
    "handshake_write_fails": run_input(TWO_TEXTS, shake_write_fails=True),
    # Close: the quit's write fails, the stream's close fails, both.
    "quit_write_fails": run_input(TWO_TEXTS, quit_fails=True),
    "close_fails": run_input(TWO_TEXTS, close_fails=True, write_mode=3),
    "quit_and_close_fail": run_input(header(-2, 3), quit_fails=True, close_fails=True),
    # A read of nothing, which the reader takes for the end of the stream.
    "nothing_between_replies": run_input(text_reply(b"a"), nothing_at_end=True),
    "nothing_in_body": run_input(TWO_TEXTS[:20], nothing_at_end=True, cuts=(15,)),
    # After a verdict the connection goes on; after anything else it is refused.
    "run_again": run_input(TWO_TEXTS + TWO_TEXTS, calls=RUN_AGAIN, cuts=(50,)),
    "run_again_after_listed": run_input(text_reply(b"x") + header(-2, 3) + TWO_TEXTS,
                                        calls=RUN_AGAIN),
    "run_again_after_unknown_code": run_input(header(-2, 9) + header(-2, 0), calls=RUN_TWICE),
    "run_again_to_the_end": run_input(RESULT, calls=RUN_AGAIN),
    "run_again_unexpected_kind": run_input(RESULT + header(7, 0) + RESULT, calls=RUN_TWICE),
    "shake_again": run_input(RESULT + HANDSHAKE_ANSWER + TWO_TEXTS, calls=SHAKE_AND_RUN,
                             cuts=(20, 25)),
    "shake_again_wrong": run_input(RESULT + b"DFHack!\n\x02" + RESULT, calls=SHAKE_AND_RUN),
    "run_twice_after_reset": run_input(RESULT + TWO_TEXTS, calls=RUN_TWICE, reset=True),
    "out_of_step_after_stop": run_input(COLORED, act_at=1, calls=RUN_AGAIN),
    # The recording sink closes the connection: in Text, also with a body past
    # 1 MiB (a mapped buffer, whose text it copies after the Close); in Flush;
    # closes and stops; makes calls of its own, which are refused.
    "close_in_text": run_input(COLORED, act_at=2, act=CLOSE, cuts=(40,)),
    "close_at_last_fragment": run_input(COLORED, act_at=5, act=CLOSE, debug=True),
    "close_in_text_mapped": run_input(PAST_MAPPED, act_at=1, act=CLOSE, cuts=(1 << 20,)),
    "close_in_flush": run_input(TWO_TEXTS, act_at=2, on_flush=True, act=CLOSE,
                                cuts=(12, 26, 40)),
    "close_and_stop": run_input(TWO_TEXTS, act_at=2, act=CLOSE_AND_STOP, quit_fails=True),
    "close_and_stop_in_flush": run_input(TWO_TEXTS, act_at=1, on_flush=True,
                                         act=CLOSE_AND_STOP, close_fails=True),
    "nested_calls": run_input(COLORED, act_at=3, act=NESTED, calls=RUN_AGAIN),
    "nested_calls_in_flush": run_input(TWO_TEXTS, act_at=2, on_flush=True, act=NESTED,
                                       cuts=(12, 26)),
    # Allocations fail: the request's (a refusal, after which the next
    # RunCommand goes through), the output's list of chunks, later ones one by
    # one, every one from the third on, the output's 64 KiB chunk, the reader's
    # growth to 128 KiB for a body and for a header, the handshake's own (the
    # reader's first buffer).
    "no_memory_for_the_request": run_input(TWO_TEXTS, faults=FAIL_ONE, fault_at=0),
    "no_memory_for_the_output": run_input(TWO_TEXTS, faults=FAIL_ONE, fault_at=1),
    "no_memory_third": run_input(COLORED, faults=FAIL_ONE, fault_at=3, cuts=(30,)),
    "no_memory_from_third_on": run_input(COLORED, faults=FAIL_FROM, fault_at=3, debug=True),
    "no_memory_from_fifth_on": run_input(TWO_TEXTS, faults=FAIL_FROM, fault_at=5, act_at=2,
                                         act=CLOSE),
    "no_memory_for_the_error": run_input(text_reply(b"x") + header(-2, 77), faults=FAIL_ONE,
                                         fault_at=4),
    "no_memory_for_a_chunk": run_input(TWELVE_KIB, faults=FAIL_LARGE, fault_at=10),
    "no_memory_to_grow": run_input(BIG_BODY, faults=FAIL_LARGE, fault_at=11, cuts=(30000,)),
    "no_memory_to_grow_for_a_header": run_input(HEADER_ACROSS_THE_BUFFER, faults=FAIL_LARGE,
                                                fault_at=11),
    "no_memory_in_handshake": run_input(TWO_TEXTS, faults=FAIL_ONE, fault_at=0,
                                        faults_from_shake=True),
    "no_memory_in_handshake_debug": run_input(TWO_TEXTS, faults=FAIL_FROM, fault_at=0,
                                              faults_from_shake=True, debug=True),
    # CallMethod: the output is the result's body, the text that of the text
    # replies; an empty input's header is a write of its own; a negative id
    # is refused, touching nothing; code 0 is a result with no output; a
    # reply of another kind is no verdict.
    "call_method_output": run_input(text_reply(b"hello ") + text_reply(b"there")
                                    + result(string_message(b"hi")), cuts=(30,),
                                    calls=(call_method(7, True),), bound=5),
    "call_method_one_byte_writes": run_input(result(b"out") + result(b""), write_mode=3,
                                             calls=(call_method(300), call_method(0, True))),
    "call_method_negative_id": run_input(TWO_TEXTS + result(b"x"),
                                         calls=(call_method(-1, True), RUN,
                                                call_method(-32768), call_method(32767))),
    "call_method_code_zero": run_input(fail(0) + text_reply(b"t") + result(b"x"),
                                       calls=(call_method(1, True), call_method(1))),
    "call_method_verdicts": run_input(fail(3) + fail(77) + result(b"after"),
                                      calls=(call_method(7), call_method(0, True),
                                             call_method(300))),
    "call_method_unexpected_kind": run_input(header(5, 2) + b"zz",
                                             calls=(call_method(7, True), RUN)),
    "call_method_header_write_fails": run_input(result(b"x"), write_mode=1,
                                                calls=(call_method(1),)),
    "call_method_body_write_fails": run_input(result(b"x"), write_mode=2,
                                              calls=(call_method(1, True),)),
    "call_method_empty_input_no_second_write": run_input(result(b"x") + result(b"y"),
                                                         write_mode=2, act_at=1, act=CLOSE,
                                                         calls=(call_method(1), RUN)),
    "call_method_big_output": run_input(result(b"o" * 70000), faults=FAIL_LARGE, fault_at=10,
                                        calls=(call_method(7, True),), cuts=(40000,)),
    "call_method_nested": run_input(text_reply(b"a", b"b") + result(b"x"), act_at=1,
                                    act=NESTED, calls=(call_method(7, True),)),
    # BindMethod: remembered, so that the same names again write nothing and
    # any other name asks again; refused, and not remembered; bound, then the
    # typed call of the same method without a bind of its own.
    "bind_remembered": run_input(bind_reply(7) + bind_reply(8) + bind_reply(9),
                                 calls=(bind("echo_standin"), bind("echo_standin"),
                                        bind("echo_core"), bind("echo_core"),
                                        bind("echo_empty_input"), bind("echo_standin"))),
    "bind_then_typed": run_input(bind_reply(2) + result(string_message(b"standin 0.4.0"))
                                 + text_reply(b"again") + result(string_message(b"0.4.1")),
                                 calls=(bind("get_version"), GET_VERSION, GET_VERSION)),
    "bind_differs_in_output": run_input(bind_reply(2) + bind_reply(3)
                                        + result(string_message(b"v")),
                                        calls=(bind("get_version"), bind("get_version_int"),
                                               GET_VERSION, bind("get_version_int"))),
    "bind_refused": run_input(text_reply(b"no such method") + fail(1) + bind_reply(3),
                              calls=(bind("echo_standin"), bind("echo_standin"),
                                     bind("echo_standin"))),
    "bind_refused_unknown_code": run_input(fail(-9) + bind_reply(3) + result(b"\x08\x02"),
                                           calls=(CORE_SUSPEND, CORE_SUSPEND)),
    "bind_without_id": run_input(result(b""), calls=(bind("echo_core"), RUN)),
    "bind_without_id_code_zero": run_input(fail(0), calls=(bind("run_lua"),)),
    "bind_id_out_of_range": run_input(bind_reply(32768), calls=(bind("echo_standin"),)),
    "bind_id_negative": run_input(bind_reply(-1), calls=(GET_DF_VERSION,)),
    "bind_id_highest": run_input(bind_reply(32767) + result(string_message(b"v")),
                                 calls=(bind("get_df_version"), GET_DF_VERSION)),
    "bind_reply_cut_short": run_input(result(b"\x08"), calls=(bind("echo_standin"),)),
    "bind_unexpected_kind": run_input(header(0, 0), calls=(GET_VERSION,)),
    "bind_then_out_of_step": run_input(bind_reply(4) + text_reply(b"x")[:9],
                                       calls=(bind("core_resume"), CORE_RESUME)),
    # The typed calls: each one, bound on first use; outputs that do not
    # decode, or lack their value; code 0 for the call; a ShakeHands between.
    "typed_calls_each": run_input(EVERY_TYPED_CALL, cuts=(30, 61, 90),
                                  calls=(GET_VERSION, GET_DF_VERSION, CORE_SUSPEND,
                                         CORE_RESUME, RUN_LUA)),
    "typed_output_undecodable": run_input(bind_reply(2) + result(b"\x0a\x05ab"),
                                          calls=(GET_DF_VERSION,)),
    "typed_output_without_value": run_input(bind_reply(3) + result(b""),
                                            calls=(CORE_SUSPEND,)),
    "typed_output_wrong_wire_type": run_input(bind_reply(3) + result(b"\x0a\x01x"),
                                              calls=(CORE_RESUME,)),
    "typed_code_zero": run_input(bind_reply(2) + fail(0), calls=(GET_VERSION,)),
    "typed_call_refused": run_input(bind_reply(2) + text_reply(b"why") + fail(2)
                                    + result(string_message(b"v")),
                                    calls=(GET_VERSION, GET_VERSION)),
    "typed_shake_between": run_input(bind_reply(2) + result(string_message(b"a"))
                                     + HANDSHAKE_ANSWER + result(string_message(b"b")),
                                     calls=(GET_VERSION, GET_VERSION | SHAKE_FIRST)),
    "run_lua_results": run_input(bind_reply(5) + text_reply(b"lua says")
                                 + result(field(0x0A, b"a") + field(0x0A, b"")
                                          + field(0x0A, b"c" * 40)), calls=(RUN_LUA,),
                                 debug=True, bound=2),
    "run_lua_many_results": run_input(bind_reply(5) + result(b"\x0a\x00" * 3000),
                                      calls=(RUN_LUA,)),
    # A typed call's bind in the sink's hands: its writes fail, the sink
    # closes the connection or stops in the bind's text, or in the call's.
    "typed_bind_header_write_fails": run_input(bind_reply(2), write_mode=1,
                                               calls=(CORE_RESUME,)),
    "typed_bind_body_write_fails": run_input(bind_reply(2), write_mode=2,
                                             calls=(RUN_LUA,)),
    "typed_close_in_bind_text": run_input(text_reply(b"binding") + bind_reply(2)
                                          + text_reply(b"v") + result(string_message(b"v")),
                                          act_at=1, act=CLOSE, calls=(GET_VERSION,)),
    "typed_stop_in_call_text": run_input(text_reply(b"binding") + bind_reply(2)
                                         + text_reply(b"v") + result(string_message(b"v")),
                                         act_at=2, calls=(GET_VERSION,), cuts=(30, 40)),
    "typed_flush_between": run_input(text_reply(b"binding") + bind_reply(2)
                                     + text_reply(b"v") + result(string_message(b"v")),
                                     act_at=3, on_flush=True, act=NESTED,
                                     cuts=(20, 35, 45, 60), calls=(GET_VERSION,)),
    "typed_no_memory": run_input(EVERY_TYPED_CALL, faults=FAIL_ONE, fault_at=2,
                                 calls=(RUN_LUA, GET_VERSION)),
    "typed_no_memory_from": run_input(EVERY_TYPED_CALL, faults=FAIL_FROM, fault_at=1,
                                      calls=(GET_VERSION, RUN_LUA)),
    # Cancel: from the sink, in Text (looked for as soon as it returns) and in
    # Flush (after the next reply's reads), also with a stream that honours
    # the interrupt, and before the sink closes the connection (the quit then
    # fails); from inside a read (the replies it brought are not handed out),
    # of the handshake too, and a write (the request goes on to its end);
    # before a call, the first ShakeHands, a remembered bind, a refused id;
    # in the quit's write. A reply of a negative size after it is still
    # "invalid reply size".
    "cancel_in_text": run_input(COLORED, act_at=2, act=NESTED, sink_cancels=True,
                                calls=RUN_AGAIN),
    "cancel_in_flush": run_input(TWO_TEXTS, act_at=2, on_flush=True, act=NESTED,
                                 sink_cancels=True, cuts=(12, 26)),
    "cancel_in_flush_honoured": run_input(TWO_TEXTS, act_at=2, on_flush=True, act=NESTED,
                                          sink_cancels=True, honours=True, cuts=(12, 26, 30)),
    "cancel_in_flush_then_negative_size": run_input(text_reply(b"a") + header(-3, -1), act_at=2,
                                                    on_flush=True, act=NESTED,
                                                    sink_cancels=True, cuts=(12, 23)),
    "cancel_then_close_honoured": run_input(COLORED, act_at=1, act=CLOSE, sink_cancels=True,
                                            honours=True),
    "cancel_then_stop_in_flush": run_input(TWO_TEXTS, act_at=1, on_flush=True, act=STOP,
                                           sink_cancels=True),
    "cancel_in_read": run_input(TWO_TEXTS, cuts=(12, 26), step_fault=CANCEL_IN_READ, step=1),
    "cancel_in_read_of_every_reply": run_input(TWO_TEXTS, cuts=(12,), step_fault=CANCEL_IN_READ,
                                               step=1, bound=3),
    "cancel_in_read_honoured": run_input(TWO_TEXTS, cuts=(12, 20), step_fault=CANCEL_IN_READ,
                                         step=1, honours=True),
    "cancel_in_handshake_read": run_input(TWO_TEXTS, cuts=(5, 12), step_fault=CANCEL_IN_READ,
                                          step=0),
    "cancel_in_read_negative_size": run_input(header(-3, -7), cuts=(12,),
                                              step_fault=CANCEL_IN_READ, step=1),
    "cancel_in_header_write": run_input(TWO_TEXTS, step_fault=CANCEL_IN_WRITE, step=1),
    "cancel_in_write_honoured": run_input(TWO_TEXTS, step_fault=CANCEL_IN_WRITE, step=1,
                                          honours=True),
    "cancel_in_one_byte_write": run_input(TWO_TEXTS, write_mode=3, step_fault=CANCEL_IN_WRITE,
                                          step=15, honours=True),
    "cancel_in_handshake_write": run_input(TWO_TEXTS, step_fault=CANCEL_IN_WRITE, step=0),
    "cancel_in_write_then_nested_calls": run_input(TWO_TEXTS, step_fault=CANCEL_IN_WRITE, step=2,
                                                   act_at=1, on_flush=True, act=NESTED),
    "cancel_in_bind_write": run_input(bind_reply(2) + result(string_message(b"v")),
                                      step_fault=CANCEL_IN_WRITE, step=2, calls=(GET_VERSION,)),
    "cancel_in_quit_write": run_input(RESULT, step_fault=CANCEL_IN_WRITE, step=2),
    "cancel_before_shake": run_input(TWO_TEXTS, step_fault=CANCEL_BEFORE_CALL, step=0),
    "cancel_before_call": run_input(TWO_TEXTS, step_fault=CANCEL_BEFORE_CALL, step=1),
    "cancel_before_a_remembered_bind": run_input(bind_reply(7) + RESULT,
                                                 step_fault=CANCEL_BEFORE_CALL, step=2,
                                                 calls=(bind("echo_core"), bind("echo_core"),
                                                        RUN)),
    "cancel_before_a_refused_id": run_input(RESULT, step_fault=CANCEL_BEFORE_CALL, step=2,
                                            calls=(RUN, call_method(-1))),
    # Time-outs: the handshake's read (no answer, not a wrong one), a reply
    # header's, a body's, a write's; the quit then goes through WriteNow.
    "handshake_read_times_out": run_input(TWO_TEXTS, cuts=(5,), step_fault=READ_TIMES_OUT,
                                          step=0),
    "second_handshake_read_times_out": run_input(RESULT + HANDSHAKE_ANSWER + RESULT,
                                                 cuts=(12, 20), step_fault=READ_TIMES_OUT,
                                                 step=2, calls=SHAKE_AND_RUN),
    "header_read_times_out": run_input(TWO_TEXTS, cuts=(12, 26), step_fault=READ_TIMES_OUT,
                                       step=2),
    "body_read_times_out": run_input(TWO_TEXTS, cuts=(12, 24), step_fault=READ_TIMES_OUT,
                                     step=2, debug=True),
    "write_times_out": run_input(TWO_TEXTS, step_fault=WRITE_TIMES_OUT, step=2, write_mode=3),
    "handshake_write_times_out": run_input(TWO_TEXTS, step_fault=WRITE_TIMES_OUT, step=0),
    "quit_write_times_out": run_input(RESULT, step_fault=WRITE_TIMES_OUT, step=3),
    # A write call that takes nothing without an error: the header's, the
    # body's, one byte into the handshake, the quit's.
    "header_write_takes_nothing": run_input(TWO_TEXTS, step_fault=WRITE_TAKES_NOTHING, step=1),
    "body_write_takes_nothing": run_input(TWO_TEXTS, step_fault=WRITE_TAKES_NOTHING, step=2,
                                          calls=(call_method(7, True),)),
    "handshake_write_takes_nothing": run_input(TWO_TEXTS, write_mode=3,
                                               step_fault=WRITE_TAKES_NOTHING, step=5),
    "quit_write_takes_nothing": run_input(RESULT, step_fault=WRITE_TAKES_NOTHING, step=3),
    # The output's write reports EAGAIN: after the wait the same bytes go out
    # (then whole, cut in half, or refused).
    "output_eagain": run_input(TWO_TEXTS, bound=3, output_eagain=True),
    "output_eagain_at_finish": run_input(TWO_TEXTS, bound=60, output_eagain=True),
    "output_eagain_then_half": run_input(COLORED, bound=2, out_mode=HALF, fail_call=2,
                                         output_eagain=True, cuts=(30,)),
    "output_eagain_then_epipe": run_input(COLORED, bound=2, out_mode=EPIPE, fail_call=1,
                                          output_eagain=True, debug=True),
    # The BoundedOutput given to a second call: after a refusal by the
    # server, after text past the bound, after its write failed at Finish
    # (it refuses the second call's text), after the first call failed.
    "output_again_after_verdict": run_input(text_reply(b"no") + fail(3) + TWO_TEXTS,
                                            calls=RUN_AGAIN, bounded_again=True, bound=20),
    "output_again_streaming": run_input(TWO_TEXTS + TWO_TEXTS, calls=RUN_AGAIN,
                                        bounded_again=True, bound=5, debug=True),
    "output_again_after_failed_write": run_input(TWO_TEXTS + TWO_TEXTS, calls=RUN_AGAIN,
                                                 bounded_again=True, bound=40, out_mode=EPIPE),
    "output_again_after_failed_call": run_input(TWO_TEXTS[:20], bounded_again=True),
    "output_again_typed": run_input(fail(2) + bind_reply(2) + text_reply(b"v")
                                    + result(string_message(b"v")),
                                    calls=(RUN, GET_VERSION), bounded_again=True, bound=0),
    # The reader's own mapping fails: its first, in the handshake; its growth
    # for a body, and for a header that lies across the first buffer's end.
    "mapping_fails_in_handshake": run_input(TWO_TEXTS, faults_from_shake=True,
                                            step_fault=MAPPING_FAILS, step=0),
    "mapping_fails_for_a_body": run_input(BIG_BODY, step_fault=MAPPING_FAILS, step=0),
    "mapping_fails_for_a_header": run_input(HEADER_ACROSS_THE_BUFFER, step_fault=MAPPING_FAILS,
                                            step=0, calls=(call_method(7),)),
    "mapping_fails_later": run_input(PAST_MAPPED, step_fault=MAPPING_FAILS, step=3),
    "mapping_fails_for_a_header_debug": run_input(HEADER_ACROSS_THE_BUFFER, debug=True,
                                                  step_fault=MAPPING_FAILS, step=0),
    # 1520 replies of 1 KiB, then a header announcing 2 MiB, all in one
    # delivery: the reader's buffer, at 1 MiB by then, is full with less than
    # half of the large record, which is moved to the front instead of
    # growing the buffer (the stream ends in its body).
    "large_record_in_the_back_half": run_input(
        b"".join(text_reply(b"%04d" % (i % 10000) + b"k" * 1006) for i in range(1520))
        + header(-3, 2 << 20) + b"z" * (600 << 10)),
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


# ---- the TCP stream over a socket pair: a setup byte, then one byte per step

IO_1MS, IO_2MS, CANCEL_FD, SMALL_BUFFER = 1, 2, 4, 8
(READ, WRITE, WRITE_PART, WRITE_NOW, PEER_SEND, PEER_READ, PEER_SHUT, PEER_CLOSE,
 RAISE_CANCEL, DEADLINE, INTERRUPT, CLOSE, READ_SMALL) = range(13)
# Indexes into the fuzzer's sizes: 0 1 2 3 7 8 100 512 1000 4096 10000 16384
# 40000 65536 150000 300000.
B100, B512, B4K, B64K, B300K = 6, 7, 9, 13, 15
NO_DEADLINE, PAST, SOON = 0, 1, 2


def stream(setup, *steps):
    out = bytearray([setup])
    for step in steps:
        code, n = step if isinstance(step, tuple) else (step, 0)
        out.append(n << 4 | code)
    return bytes(out)


TCP_STREAM = {
    "echo": stream(0, (PEER_SEND, B100), (READ, B512), (WRITE, B100), (PEER_READ, B512),
                   PEER_SHUT, (READ, B512), CLOSE, (READ, 1), (WRITE, 1), CLOSE),
    "read_in_pieces": stream(0, (PEER_SEND, B4K), READ_SMALL, (READ_SMALL, 7), (READ_SMALL, 15),
                             (READ, B4K), (READ, 1)),
    "read_times_out": stream(IO_1MS, (READ, B100), (PEER_SEND, 3), (READ, B100), (READ, 1)),
    "write_part": stream(0, (WRITE_PART, 5), (WRITE, 5), (PEER_READ, B100), (WRITE_PART, 0)),
    "fill_then_time_out": stream(IO_1MS | SMALL_BUFFER, *[(WRITE, B64K)] * 4, (WRITE_NOW, 5),
                                 (PEER_READ, B64K), (WRITE, 5), (PEER_READ, B300K)),
    "fill_without_waiting": stream(SMALL_BUFFER, *[(WRITE_NOW, B64K)] * 4, (WRITE_NOW, 1),
                                   (PEER_READ, B300K), (WRITE_NOW, 1), (WRITE, 1)),
    "fill_the_big_buffer": stream(IO_2MS, *[(WRITE, B300K)] * 4, (WRITE_NOW, 1),
                                  (PEER_READ, B300K), (PEER_READ, B300K)),
    "peer_fills_the_stream": stream(IO_1MS, *[(PEER_SEND, B300K)] * 4, (READ, B64K),
                                    (PEER_SEND, B300K)),
    "reset": stream(0, (WRITE, B100), PEER_CLOSE, (READ, B100), (READ, 1), (WRITE, 1)),
    "reset_after_bytes": stream(0, (PEER_SEND, 5), (WRITE, B100), PEER_CLOSE, (WRITE, 1),
                                (READ, B512), (READ, B512), (READ, 1)),
    "peer_closes_cleanly": stream(IO_1MS, PEER_CLOSE, (READ, B100), (WRITE, 1), (WRITE_NOW, 1)),
    "interrupt": stream(IO_1MS, (PEER_SEND, 5), (WRITE, 5), INTERRUPT, (READ, B100), (WRITE, 1),
                        (WRITE_NOW, 1), (PEER_READ, B100), (PEER_READ, B100), (PEER_SEND, 1),
                        INTERRUPT, CLOSE, INTERRUPT),
    "cancel_a_read": stream(CANCEL_FD, (READ, B100), (PEER_SEND, 3), (READ, B100), RAISE_CANCEL,
                            (READ, B100), (PEER_SEND, 3), (READ, B100), (WRITE, 1),
                            (WRITE_NOW, 1), (PEER_READ, B100)),
    "cancel_a_write": stream(CANCEL_FD | SMALL_BUFFER, *[(WRITE, B64K)] * 3, RAISE_CANCEL,
                             *[(WRITE, B64K)] * 3, (WRITE_NOW, 1), (READ, 1)),
    "cancel_with_a_time_out": stream(IO_2MS | CANCEL_FD, (READ, B100), RAISE_CANCEL,
                                     (PEER_SEND, 2), (READ, 1), (READ, 1), (READ, 1)),
    "deadline_past": stream(0, (PEER_SEND, B100), (DEADLINE, PAST), (READ, B100), (WRITE, 1),
                            (WRITE_NOW, 1), (DEADLINE, NO_DEADLINE), (READ, B100),
                            (PEER_READ, B100)),
    "deadline_soon": stream(0, (DEADLINE, SOON), (READ, B100), (PEER_SEND, 5), (READ, B100),
                            (DEADLINE, NO_DEADLINE), (READ, B100)),
    "deadline_ends_a_fill": stream(SMALL_BUFFER, (DEADLINE, SOON), *[(WRITE, B300K)] * 3,
                                   (DEADLINE, PAST), (WRITE, 1)),
    "after_close": stream(IO_1MS | CANCEL_FD, CLOSE, INTERRUPT, (READ, 1), READ, (WRITE, 1),
                          (WRITE_NOW, 1), (WRITE_PART, 1), (DEADLINE, PAST), (READ, 1),
                          RAISE_CANCEL, (READ, 1), CLOSE, (PEER_READ, 1), (PEER_SEND, 1)),
}


# ---- the dial's address parser: the address alone

TCP_ADDRESS = {
    "ipv4": b"127.0.0.1:5000",
    "ipv6": b"[::1]:5000",
    "localhost_zeros": b"localhost:041381",
    "empty_host": b":80",
    "empty_brackets": b"[]:1",
    "zone": b"[fe80::1%lo]:80",
    "mapped": b"[::ffff:127.0.0.1]:5000",
    "name": b"host:80",
    "other_loopback": b"127.1.2.3:0",
    "empty": b"",
    "no_port": b"127.0.0.1",
    "bracket_no_port": b"[::1]",
    "bracket_no_colon": b"[::1]5000",
    "missing_close": b"[::1:5000",
    "too_many_colons": b"::1:5000",
    "too_many_after_bracket": b"[::1]::5000",
    "unexpected_open": b"a[b]:5000",
    "unexpected_close": b"[a]b]:5000",
    "close_in_port": b"[a]:5]0",
    "port_empty": b"127.0.0.1:",
    "port_name": b"127.0.0.1:http",
    "port_too_big": b"127.0.0.1:65536",
    "port_long_zeros": b"127.0.0.1:0000000000000000000000065535",
    "port_sign": b"127.0.0.1:+80",
    "port_hex": b"127.0.0.1:0x50",
    "nul_in_host": b"127.0.0.1\x00x:80",
}


# ---- DialTcp and its stream over scripted system calls: options, ops, fates

CT_10MS, CT_100MS = 1, 2
IO_5MS, IO_50MS = 4, 8
SYS_CANCEL, SYS_STDIO_CLOSED, SYS_CANCELLED, SYS_LOCALHOST = 16, 32, 64, 128
(S_READ, S_WRITE, S_WRITE_PART, S_WRITE_NOW, S_PEER_SEND, S_PEER_END, S_RAISE, S_DEADLINE,
 S_INTERRUPT, S_CLOSE, S_CLOCK) = range(11)
# Indexes into the fuzzer's sizes (0 1 2 3 7 8 100 512 1000 4096 ...).
Z100, Z512, Z4K = 6, 7, 9
# Fates: getaddrinfo 0 one address, 1 two, 2 three, 3 EAI_NONAME, 5 EAI_SYSTEM;
# socket 1 on 0-2 when free, 2 EMFILE; connect (non-blocking) 0 under way,
# 1 at once, 2 refused, (blocking) 1 EINTR; poll 1 ready later, 2 runs out,
# 3 EINTR, 4 error, 5 fails, 6 the cancel, 7 a little early; getsockopt 1
# refused; fcntl 1 EMFILE, 2 EINVAL (F_DUPFD), 3 fails (F_GETFL, F_SETFL);
# recv 1 EINTR, 2 EAGAIN, 3 one byte, 4 reset; send 1 half, 2 EINTR, 3
# EAGAIN, 4 EPIPE; close 1 EINTR, 2 EIO.


def sys_input(options, ops=(), fates=b""):
    out = bytearray([options, len(ops)])
    for op in ops:
        code, n = op if isinstance(op, tuple) else (op, 0)
        out.append(n << 4 | code)
    return bytes(out) + bytes(fates)


DIALLED = [(S_PEER_SEND, Z100), (S_READ, Z512), (S_WRITE, Z100), S_CLOSE]
TCP_SYSTEM = {
    "dial_plain": sys_input(0, DIALLED),
    "dial_localhost": sys_input(SYS_LOCALHOST, DIALLED),
    "dial_refused_then_the_next": sys_input(0, DIALLED, [1, 0, 2, 0, 0, 0]),
    "dial_all_refused": sys_input(0, (), [2, 0, 2, 0, 0, 2, 0, 0, 3]),
    "dial_lookup_fails": sys_input(0, (), [3]),
    "dial_lookup_system_error": sys_input(0, (), [5]),
    "dial_no_socket": sys_input(0, (), [1, 2, 0, 0]),
    "dial_socket_on_stdio": sys_input(SYS_STDIO_CLOSED, DIALLED, [0, 1, 0, 0]),
    "dial_socket_on_stdio_no_room": sys_input(SYS_STDIO_CLOSED, (), [0, 1, 2]),
    "dial_socket_on_stdio_too_many": sys_input(SYS_STDIO_CLOSED, (), [0, 1, 1]),
    "dial_in_progress": sys_input(CT_10MS, DIALLED, [0, 0, 0, 1, 0, 0, 0, 0]),
    "dial_so_error": sys_input(CT_100MS, (), [1, 0, 0, 0, 1, 0, 0, 2]),
    "dial_connect_times_out": sys_input(CT_10MS, (), [1, 0, 0, 2]),
    "dial_connect_poll_early": sys_input(CT_10MS, (), [0, 0, 0, 7, 2]),
    "dial_connect_poll_interrupted": sys_input(CT_100MS, DIALLED, [0, 0, 0, 3, 1, 0]),
    "dial_connect_poll_fails": sys_input(CT_10MS, (), [0, 0, 0, 5]),
    "dial_blocking_interrupted": sys_input(0, DIALLED, [0, 0, 1, 0, 0]),
    "dial_blocking_so_error": sys_input(0, (), [0, 0, 1, 0, 1]),
    "dial_flags_fail": sys_input(CT_10MS, (), [0, 0, 1, 3]),
    "dial_flags_set_fails": sys_input(CT_10MS, (), [0, 0, 1, 0, 3]),
    "dial_cancel_in_connect": sys_input(SYS_CANCEL, (), [0, 0, 0, 6]),
    "dial_cancelled_before": sys_input(SYS_CANCEL | SYS_CANCELLED),
    "dial_at_once": sys_input(SYS_CANCEL, DIALLED, [0, 0, 1, 0, 0, 0]),
    # The stream: a read that waits and is woken by bytes, a write by room,
    # EINTR in the calls and the waits.
    "read_wakes_for_bytes": sys_input(IO_5MS, [(S_PEER_SEND, Z100), (S_READ, Z512)],
                                      [0, 0, 0, 0, 2, 1, 0]),
    "read_interrupted": sys_input(0, [(S_PEER_SEND, Z100), (S_READ, Z512), (S_READ, 1)],
                                  [0, 0, 0, 0, 1, 1, 3, 0]),
    "read_interrupted_timed": sys_input(IO_50MS, [(S_PEER_SEND, Z100), (S_READ, Z512)],
                                        [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0]),
    "read_times_out": sys_input(IO_5MS, [(S_READ, Z512), (S_CLOCK, 3), (S_READ, 1)],
                                [0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 7, 2]),
    "read_reset": sys_input(0, [(S_PEER_SEND, Z100), (S_READ, Z512)], [0, 0, 0, 0, 4]),
    "read_end": sys_input(IO_5MS, [S_PEER_END, (S_READ, Z512), (S_READ, 1)]),
    "read_poll_fails": sys_input(IO_5MS, [(S_READ, Z512)], [0, 0, 0, 0, 0, 0, 0, 0, 2, 5]),
    "read_poll_error": sys_input(IO_5MS, [(S_PEER_SEND, 3), (S_READ, Z512)],
                                 [0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0]),
    "read_cancelled": sys_input(SYS_CANCEL, [(S_READ, Z512), (S_READ, 1), (S_WRITE, 1),
                                             (S_WRITE_NOW, 1)],
                                [0, 0, 1, 0, 0, 0, 0, 6, 0]),
    "write_wakes_for_room": sys_input(IO_5MS, [(S_WRITE, Z4K), (S_WRITE_PART, Z100)],
                                      [0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 0]),
    "write_interrupted": sys_input(0, [(S_WRITE, Z4K), (S_WRITE_NOW, Z100)],
                                   [0, 0, 0, 0, 2, 0, 3]),
    "write_wait_interrupted": sys_input(IO_50MS, [(S_WRITE, Z4K)],
                                        [0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0]),
    "write_no_room_untimed": sys_input(0, [(S_WRITE, Z4K), (S_WRITE, 1)], [0, 0, 0, 0, 3, 4]),
    "write_times_out": sys_input(IO_5MS, [(S_WRITE, Z4K)], [0, 0, 0, 0, 0, 0, 0, 0, 3, 2]),
    "deadlines": sys_input(0, [(S_DEADLINE, 2), (S_READ, Z512), (S_DEADLINE, 1), (S_READ, 1),
                               (S_WRITE, 1), (S_DEADLINE, 0), (S_PEER_SEND, 3), (S_READ, 1),
                               (S_DEADLINE, 3), (S_WRITE, Z100)],
                           [0, 0, 0, 0, 2, 2, 0, 3, 1, 0]),
    "interrupt_and_close": sys_input(IO_5MS, [S_INTERRUPT, (S_READ, 1), (S_WRITE, 1), S_CLOSE,
                                              S_INTERRUPT, (S_READ, 1), S_CLOSE],
                                     [0, 0, 0, 0, 0, 0, 0, 0, 1]),
    "close_fails": sys_input(0, [S_CLOSE], [0, 0, 0, 0, 2]),
}


# ---- the tool's run: command line, faults, the server's bytes, fates

T_DEBUG, T_HELP, T_NO_COMMAND, T_BAD_FLAG, T_LOCALHOST = 1, 2, 4, 6, 8
T_FAIL_ONE, T_FAIL_FROM, T_FAIL_LARGE, T_NO_ANSWER, T_STDIO_CLOSED = 16, 32, 48, 64, 128
ECHO = text_reply(b"hi\n") + RESULT


def tool_input(control=0, faults=0, replies=ECHO, fates=b""):
    return bytes([control, faults]) + struct.pack("<H", len(replies)) + replies + bytes(fates)


# Fates in order: getaddrinfo, socket, connect, setsockopt, send (handshake),
# mmap, recv, send (header), send (body), writev (stdout), send (quit), close.
TOOL = {
    "echo": tool_input(),
    "echo_debug": tool_input(T_DEBUG),
    "localhost": tool_input(T_LOCALHOST),
    "help": tool_input(T_HELP),
    "no_command": tool_input(T_NO_COMMAND),
    "bad_flag": tool_input(T_BAD_FLAG),
    "usage_to_a_full_stderr": tool_input(T_NO_COMMAND, 0, ECHO, [5]),
    "server_fails": tool_input(0, 0, text_reply(b"no\n") + fail(3)),
    "server_cut_short": tool_input(0, 0, ECHO[:10]),
    "no_answer": tool_input(0, T_NO_ANSWER, b"HTTP/1.1 400"),
    "refused": tool_input(0, 0, ECHO, [0, 0, 2]),
    "lookup_fails": tool_input(0, 0, ECHO, [3]),
    "stdout_closed_pipe": tool_input(0, 0, ECHO, [0] * 9 + [4]),
    "stdout_full": tool_input(0, 0, ECHO, [0] * 9 + [5]),
    "stdout_interrupted": tool_input(0, 0, ECHO, [0] * 9 + [2, 1, 0]),
    "stdout_eagain": tool_input(0, 0, ECHO, [0] * 9 + [3, 3, 0, 0]),
    "stdout_takes_nothing": tool_input(0, 0, ECHO, [0] * 9 + [6]),
    "stdout_closed_pipe_debug": tool_input(T_DEBUG, 0, ECHO, [0] * 30 + [4] * 20),
    "stdio_closed": tool_input(0, T_STDIO_CLOSED, ECHO, [0, 1, 0]),
    "mapping_fails": tool_input(0, 0, ECHO, [0] * 5 + [1]),
    "out_of_memory_early": tool_input(0, T_FAIL_FROM | 0),
    "out_of_memory_later": tool_input(0, T_FAIL_FROM | 12),
    "out_of_memory_one": tool_input(0, T_FAIL_ONE | 7),
    "out_of_memory_large": tool_input(0, T_FAIL_LARGE | 2,
                                      text_reply(b"a" * 3000, b"b" * 3000) + RESULT),
    # Every allocation of 2 KiB or more fails: the first is the output's
    # chunk for the text, which the tool's BoundedOutput then refuses.
    "out_of_memory_for_the_text": tool_input(0, T_FAIL_LARGE | 5,
                                             text_reply(b"a" * 3000) + RESULT),
}


# ---- Dial and the connection over scripted system calls

D_SOURCE, D_CALL_5MS, D_CALL_100MS, D_IO_3MS, D_IO_50MS = 1, 2, 4, 8, 16
D_CONNECT_20MS, D_THROWING, D_CANCELLED = 32, 64, 128
(D_SHAKE, D_RUN, D_CALL, D_CALL_HUGE, D_BIND_HUGE, D_GET_VERSION, D_CANCEL, D_CLOCK) = range(8)
D_SINK_THROWS = 8


def dial_input(options, calls, replies=b"", fates=b""):
    return (bytes([options, len(calls)]) + bytes(calls) + struct.pack("<H", len(replies))
            + replies + bytes(fates))


VERSION = bind_reply(2) + result(string_message(b"standin 0.4.0"))
DIAL = {
    "source_and_call_timeout": dial_input(D_SOURCE | D_CALL_5MS, [D_SHAKE, D_RUN, D_GET_VERSION],
                                          ECHO + VERSION),
    "cancelled_before_the_dial": dial_input(D_SOURCE | D_CANCELLED, [D_SHAKE]),
    "cancel_between_calls": dial_input(D_SOURCE | D_IO_50MS, [D_SHAKE, D_CANCEL, D_RUN], ECHO),
    "cancel_in_a_wait": dial_input(D_SOURCE | D_IO_50MS, [D_SHAKE, D_RUN], ECHO,
                                   [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 6]),
    "call_deadline_passes": dial_input(D_CALL_5MS, [D_SHAKE, D_RUN], ECHO,
                                       [0, 0, 0, 0, 0, 0, 2, 2, 2]),
    "call_deadline_before_the_read": dial_input(D_CALL_100MS | D_IO_3MS, [D_SHAKE, D_RUN], ECHO,
                                                [0, 0, 0, 0, 0, 0, 2, 2]),
    "clock_moves_between_calls": dial_input(D_CALL_5MS | D_CONNECT_20MS,
                                            [D_SHAKE, D_CLOCK | 80, D_RUN], ECHO),
    "request_too_large": dial_input(0, [D_SHAKE, D_CALL_HUGE, D_BIND_HUGE, D_CALL],
                                    result(b"\x08\x01")),
    "sink_throws": dial_input(D_SOURCE, [D_SHAKE, D_RUN | D_SINK_THROWS, D_RUN], ECHO),
    "sink_throws_in_call_method": dial_input(0, [D_SHAKE, D_CALL | D_SINK_THROWS],
                                             text_reply(b"t") + result(b"")),
    # The replies come a byte at a time: the sink's Flush, before a read that
    # waits, is its first call, and throws.
    "sink_throws_in_flush": dial_input(0, [D_SHAKE, D_RUN | D_SINK_THROWS], ECHO,
                                       [0] * 6 + [3] * 60),
    "stream_throws_in_read": dial_input(D_THROWING, [D_SHAKE, D_RUN], ECHO, [0x01]),
    "stream_throws_in_write": dial_input(D_THROWING, [D_SHAKE, D_RUN], ECHO, [0x12]),
    "stream_throws_an_int": dial_input(D_THROWING, [D_SHAKE], ECHO, [0x20]),
    "stream_throws_bad_alloc": dial_input(D_THROWING, [D_SHAKE, D_RUN], ECHO, [0x32]),
    "stream_throws_in_close": dial_input(D_THROWING, [D_SHAKE, D_RUN], ECHO, [0x05]),
    "stream_throws_in_quit": dial_input(D_THROWING, [D_SHAKE, D_RUN], ECHO, [0x04]),
}


# Found by fuzzing: a Cancel's refusal whose own text finds no memory still
# puts the connection out of step, for every later call.
RUN_COMMAND["cancel_refused_without_memory"] = bytes.fromhex(
    "0048100014306140404040404040404040fffffffdff00300061404040400000000500000000000000004040404040406c7068fffffffbfffffffffffbffffffffffffffffffffffffffffff000a060a0469610a9d050a010ab1040010010001020a00")

# Found by fuzzing: a call made from a sink while memory runs out is refused
# with its own "NAME: out of memory", changing nothing.
RUN_COMMAND["nested_refused_without_memory"] = bytes.fromhex(
    "031210000f0001000c001a002800fdff00000a0000000a000a06616cdbc8ab05000000000000000afdff00000f0000000a260a046265000000")

# Found by fuzzing: a verdict whose name finds no memory comes back bare.
RUN_COMMAND["verdict_named_without_memory"] = bytes.fromhex(
    "000010002a023121feff00ff0000050000000a030a0174ffff00000000101100000100000078")

# Found by fuzzing: a server whose own bytes give the handshake's answer (the
# model's left out), then a result: the tool succeeds.
TOOL["answer_in_the_replies"] = bytes.fromhex("007e170044464861636b210a01000000ffff400002000000000100")

# Found by fuzzing: a Cancel from the sink whose text finds no memory ends
# the call with its own "NAME: out of memory".
RUN_COMMAND["cancel_in_text_without_memory"] = bytes.fromhex(
    "000110205b0140fdff00001d0000000a070a03726564100c0a070a05706c618f91f5f6f5fa988d65656e100afdff00000b0000000a090a05626c61636b1000fdff000012000000f1eff5fc6f646410ffffffffffffffffff01ffff00000000007000")

# Found by fuzzing: a quit header that the stream takes nothing of, whose
# error's text finds no memory: Close's own out of memory.
RUN_COMMAND["quit_short_without_memory"] = bytes.fromhex(
    "03722080356c61696e7a0affff29ffffffffffffff28ff1b00000000000000800000000000")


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
    write("tcp_stream", TCP_STREAM)
    write("tcp_address", TCP_ADDRESS)
    write("tcp_system", TCP_SYSTEM)
    write("tool", TOOL)
    write("dial", DIAL)


if __name__ == "__main__":
    main()
