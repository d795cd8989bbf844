#!/usr/bin/env python3
"""Writes the seed corpora of the transport fuzz targets into fuzz/corpus/<target>/.

A handful of valid requests per target, plus the damaged forms each decoder must refuse,
in the input layout of each driver (see the comment at the top of each *_fuzz.cpp).
Plain python3, no packages. Run from anywhere: python3 fuzz/make_seeds.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
import modbus_frames  # noqa: E402
from modbus_frames import ascii_frame, rtu  # noqa: E402

ESCAPE = 0xFE
SILENCE = bytes([ESCAPE, 0])
READ_FAILURE = bytes([ESCAPE, 1])
CHECK = bytes([ESCAPE, 2])  # CRC or LRC of what came since the frame began

# Requests as slave address (unit id) + PDU.
READ_HOLDING = bytes.fromhex("01 03 0000 0001")
READ_COILS = bytes.fromhex("01 01 0013 0025")
WRITE_COIL = bytes.fromhex("01 05 00AC FF00")
READ_EXCEPTION_STATUS = bytes.fromhex("01 07")
DIAGNOSTICS_ECHO = bytes.fromhex("01 08 0000 A537")
WRITE_REGISTERS = bytes.fromhex("01 10 0001 0002 04 000A 0102")
WRITE_COILS = bytes.fromhex("01 0F 0013 000A 02 CD01")
REPORT_SLAVE_ID = bytes.fromhex("01 11")
READ_FILE_RECORD = bytes.fromhex("01 14 07 06 0003 0000 0002")
MASK_WRITE = bytes.fromhex("01 16 0004 00F2 0025")
READ_WRITE_REGISTERS = bytes.fromhex("01 17 0003 0006 000E 0003 06 00FF 00FF 00FF")
DEVICE_ID = bytes.fromhex("01 2B 0E 01 00")
# The longest write: 123 registers, 253 bytes with the address.
WRITE_123_REGISTERS = bytes.fromhex("01 10 0000 007B F6") + bytes(range(246))


def mbap(transaction, frame, protocol=0, length=None):
    """An MBAP ADU from unit id + PDU; the length field (unit id and PDU) is right unless
    given."""
    return modbus_frames.mbap(transaction, frame[0], frame[1:], protocol,
                              len(frame) if length is None else length)


def with_unit(frame, unit):
    return bytes([unit]) + frame[1:]


def chunked(stream, sizes=()):
    """ChunkedInput layout: count of size bytes, the sizes (each one less), the stream."""
    return bytes([len(sizes)] + [s - 1 for s in sizes]) + stream


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("tcpAdu_fuzz", {
        "read_holding": chunked(mbap(1, READ_HOLDING)),
        "two_back_to_back": chunked(mbap(1, READ_HOLDING) + mbap(2, WRITE_REGISTERS)),
        "split_3_5": chunked(mbap(7, WRITE_REGISTERS), [3, 5]),
        "byte_by_byte": chunked(mbap(8, MASK_WRITE), [1]),
        "longest_adu": chunked(mbap(9, WRITE_123_REGISTERS) + mbap(10, DEVICE_ID), [200, 100]),
        "then_protocol_1": chunked(mbap(3, READ_COILS) + mbap(4, READ_COILS, protocol=1)),
        "then_length_255": chunked(mbap(5, REPORT_SLAVE_ID) + mbap(6, REPORT_SLAVE_ID, length=255)),
        "cut_short": chunked(mbap(11, READ_WRITE_REGISTERS)[:-3], [4]),
    })

    write("rtuOverTcp_fuzz", {
        "read_holding": chunked(rtu(READ_HOLDING)),
        "two_back_to_back": chunked(rtu(READ_HOLDING) + rtu(WRITE_COIL)),
        "write_registers_split": chunked(rtu(WRITE_REGISTERS), [2, 5, 1]),
        "write_coils_byte_by_byte": chunked(rtu(WRITE_COILS), [1]),
        "read_write_registers": chunked(rtu(READ_WRITE_REGISTERS) + rtu(MASK_WRITE), [11, 30]),
        "exception_status": chunked(rtu(READ_EXCEPTION_STATUS) + rtu(READ_COILS)),
        "diagnostics_unannounced": chunked(rtu(DIAGNOSTICS_ECHO)),
        "report_slave_id_then_file": chunked(rtu(REPORT_SLAVE_ID) + rtu(READ_FILE_RECORD), [4, 20]),
        "longest_write": chunked(rtu(WRITE_123_REGISTERS)),
        "announces_too_much": chunked(rtu(bytes.fromhex("01 10 0000 007D FA") + bytes(250))),
        "unannounced_3_bytes": chunked(bytes.fromhex("01 41 00"), [3]),
    })

    # Scene byte: bit 0 serves unit 1 only, bit 1 rejects the sender.
    write("udpDatagram_fuzz", {
        "read_holding": b"\x00" + mbap(1, READ_HOLDING),
        "write_registers_unit_1_only": b"\x01" + mbap(2, WRITE_REGISTERS),
        "diagnostics_echo": b"\x00" + mbap(3, DIAGNOSTICS_ECHO),
        "device_id": b"\x00" + mbap(4, DEVICE_ID),
        "read_write_registers": b"\x00" + mbap(5, with_unit(READ_WRITE_REGISTERS, 255)),
        "longest": b"\x00" + mbap(6, WRITE_123_REGISTERS),
        "foreign_unit": b"\x01" + mbap(7, with_unit(READ_HOLDING, 9)),
        "sender_rejected": b"\x02" + mbap(8, READ_HOLDING),
        "protocol_1": b"\x00" + mbap(9, READ_HOLDING, protocol=1),
        "length_too_long": b"\x00" + mbap(10, READ_HOLDING, length=7),
        "unit_only": b"\x00" + mbap(11, b"\x01"),
        "oversized": b"\x00" + mbap(12, WRITE_123_REGISTERS, length=254) + bytes(40),
    })

    # Scene byte: bit 0 serves slave 1 only.
    # Scene byte: bit 0 serves slave 1 only. A frame ends by silence or, for a served
    # address, at its announced length; the slave then waits for silence before replying,
    # so the next frame follows a silence.
    def frame(request):
        return request + CHECK + SILENCE

    write("rtuReceiver_fuzz", {
        "read_holding": b"\x00" + rtu(READ_HOLDING),
        "two_predicted": b"\x00" + frame(READ_HOLDING) + frame(WRITE_REGISTERS),
        "diagnostics_by_silence": b"\x00" + frame(DIAGNOSTICS_ECHO),
        "broadcast_write": b"\x00" + frame(with_unit(WRITE_COIL, 0)),
        "read_write_and_mask": b"\x00" + frame(READ_WRITE_REGISTERS) + frame(MASK_WRITE),
        "exception_status_report_id": b"\x00" + frame(READ_EXCEPTION_STATUS)
        + frame(REPORT_SLAVE_ID),
        "longest_write": b"\x00" + frame(WRITE_123_REGISTERS),
        "short_then_valid": b"\x00" + bytes.fromhex("01 03") + SILENCE + frame(READ_COILS),
        "bad_crc_then_valid": b"\x00" + READ_HOLDING + b"\x00\x00" + SILENCE + frame(DEVICE_ID),
        "foreign_address": b"\x01" + frame(with_unit(READ_HOLDING, 9)) + frame(READ_FILE_RECORD),
        "overlong": b"\x00" + with_unit(DIAGNOSTICS_ECHO, 9) + bytes(300) + SILENCE,
        "read_failure": b"\x00" + bytes.fromhex("01 03 00") + READ_FAILURE + rtu(READ_HOLDING),
        "trailing_bytes_dropped": b"\x00" + READ_HOLDING + CHECK + bytes.fromhex("01 03 00")
        + SILENCE + frame(WRITE_COILS),
    })

    # Scene byte: bit 0 serves slave 1 only. CHECK gives the two LRC digits.
    def text(frame):
        return b":" + frame.hex().upper().encode() + CHECK + b"\r\n"

    write("asciiReceiver_fuzz", {
        "read_holding": b"\x00" + ascii_frame(READ_HOLDING),
        "lf_only_cr_inside": b"\x00" + b":0103000000" + b"\r" + b"01FB\n",
        "noise_then_frame": b"\x00" + b"xx\r\n" + text(WRITE_REGISTERS),
        "two_frames": b"\x00" + text(READ_WRITE_REGISTERS) + text(MASK_WRITE),
        "restart_by_colon": b"\x00" + b":0103" + text(DIAGNOSTICS_ECHO),
        "broadcast": b"\x00" + text(with_unit(WRITE_COILS, 0)),
        "odd_digit": b"\x00" + b":010700F8" + b"1\r\n",
        "lower_case": b"\x00" + ascii_frame(READ_HOLDING).lower(),
        "bad_lrc": b"\x00" + ascii_frame(READ_HOLDING, check=0) + text(DEVICE_ID),
        "address_only": b"\x00" + b":00\r\n" + b":01FF\r\n",
        "timeout_in_frame": b"\x00" + b":0103" + SILENCE + text(REPORT_SLAVE_ID),
        "foreign_address": b"\x01" + text(with_unit(READ_HOLDING, 9)) + text(READ_FILE_RECORD),
        "longest_write": b"\x00" + text(WRITE_123_REGISTERS),
        "overlong": b"\x00" + b":" + b"0" * 514 + b"\r\n",
        "read_failure": b"\x00" + b":01" + READ_FAILURE + text(READ_COILS),
    })

    write("valuesFile_fuzz", {
        "every_form": b"# seed\n1 reg 1 100 0x1F -1 65535\n1 reg 10-19 7 # fill\n"
                      b"1 bit 5-8 1\n2 reg 65536 0xBEEF\t\r\n\n200 bit 1 1 0 1\r\n",
        "export": b"# UNIT reg|bit REFERENCE VALUE...\n0 reg 1 1 2 3 4 5 6 7 8 9 10\n"
                  b"0 reg 11 11\n255 bit 65535-65536 1\n",
        "bad_third_line": b"1 reg 1 5\n\n1 coil 1 1\n",
        "past_the_end": b"1 reg 65535 1 2 3\n",
        "range_two_values": b"1 reg 1-3 1 2\n",
        "bit_2": b"1 bit 1 2\n",
        "separate_kinds": b"1 coil 1-3 1\n1 discrete 9 1 0 1\n2 input 1 -5 7\n"
                          b"2 holding 101 0x3344 1\n2 long 101 0x1122\n3 reg 1 9\n3 bit 2 1\n",
        "separate_export": b"# UNIT coil|discrete|input|holding|long REFERENCE VALUE...\n"
                           b"0 coil 65535-65536 1\n0 holding 1 1 2 3\n0 long 1 4\n",
        "discrete_2": b"4 discrete 1 2\n",
    })

    model_every_key = (
        b"addresses: reference\ndevices:\n  - units: 1-3\n    order: CDAB\n"
        b"    gaps: zero\n    split_reads: refuse\n    write_exception: 4\n"
        b"    input_registers_are_holding: false\n    discrete_inputs_are_coils: true\n"
        b"    identification: {vendor: Halvorn, product_code: FX-200, revision: \"1.4\",\n"
        b"      vendor_url: https://www.halvorn.example, product_name: Flow, model_name: FX}\n"
        b"    slave_id: FX-200 flow computer\n    points:\n"
        b"      - {name: flow, reference: 40001, type: f32, scale: 0.1, offset: -5, access: rw,"
        b" value: 12.5}\n"
        b"      - {name: status, reference: 400003, type: u16, order: BA}\n"
        b"      - {name: ready, reference: 40004, type: bit, bit: 3, value: 1}\n"
        b"      - {name: ready2, reference: 40004, type: bit, bit: 4}\n"
        b"      - {name: pump, reference: 00001, type: bool, access: rw}\n"
        b"      - {name: tag, reference: 40010, type: string, registers: 4, value: FX-200}\n"
        b"      - {name: total, reference: 47001, type: i32, long_register: true}\n"
        b"      - {name: energy, reference: 40020, type: f64, order: GHEFCDAB}\n"
        b"    points_csv: points.csv\n")
    write("modelFile_fuzz", {
        "every_key": model_every_key,
        "wire": b"addresses: wire\ndevices:\n  - units: 7\n    points:\n"
                b"      - {name: a, address: 0, table: holding_registers, type: i16, value: -3}\n"
                b"      - {name: b, address: 65535, table: coils, type: bool}\n",
        "overlap": b"addresses: wire\ndevices:\n  - units: 1\n    points:\n"
                   b"      - {name: a, address: 0, table: holding_registers, type: u32}\n"
                   b"      - {name: b, address: 1, table: holding_registers, type: u16}\n",
        "two_devices": b"addresses: reference\ndevices:\n  - units: 1-2\n  - units: 2\n",
        "bad_yaml": b"addresses: [wire\ndevices: {\n",
        "second_document": b"addresses: wire\n---\n ,",
    })
    model_behaviours = (
        b"addresses: wire\ndevices:\n  - units: 1\n    points:\n"
        b"      - {name: power, address: 0, table: holding_registers, type: f32, value: 100}\n"
        b"      - {name: energy, address: 2, table: holding_registers, type: f64,"
        b" behaviour: integral of=power scale=0.0000002778}\n"
        b"      - {name: volts, address: 6, table: input_registers, type: u16,"
        b" behaviour: sine min=228 max=232 period=60 phase=0.25}\n"
        b"      - {name: setpoint, address: 7, table: holding_registers, type: i16, access: rw}\n"
        b"      - {name: speed, address: 8, table: holding_registers, type: i16,"
        b" behaviour: follow of=setpoint rate=100}\n"
        b"      - {name: fahrenheit, address: 9, table: holding_registers, type: f32,"
        b" behaviour: copy of=power scale=1.8 offset=32}\n"
        b"      - {name: total, address: 11, table: holding_registers, type: u32,"
        b" behaviour: counter step=1 per=read wrap=1000}\n"
        b"      - {name: start, address: 0, table: coils, type: bool, access: rw,"
        b" on_write: when=1 running=1 after=2; total=0}\n"
        b"      - {name: running, address: 1, table: coils, type: bool}\n"
        b"      - {name: blink, address: 2, table: coils, type: bool,"
        b" behaviour: square low=0 high=1 period=2 duty=0.5}\n"
        b"    points_csv: points.csv\n")
    write("modelFile_fuzz", {
        "behaviours": model_behaviours,
        "behaviour_loop": b"addresses: wire\ndevices:\n  - units: 1\n    points:\n"
                          b"      - {name: a, address: 0, table: holding_registers, type: u16,"
                          b" behaviour: copy of=b}\n"
                          b"      - {name: b, address: 1, table: holding_registers, type: u16,"
                          b" behaviour: follow of=a lag=2}\n",
        "behaviour_reaction_target": b"addresses: reference\ndevices:\n  - units: 1\n"
                                     b"    points:\n      - {name: c, reference: 00001, type: bool,"
                                     b" access: rw, on_write: t=1}\n"
                                     b"      - {name: t, reference: 40001, type: u16,"
                                     b" behaviour: walk start=5 min=0 max=10 step=1 period=1}\n"
                                     b"      - {name: r, reference: 40002, type: u16,"
                                     b" behaviour: ramp from=0 to=100 period=10 shape=triangle}\n",
    })
    # First byte: even reads a behaviour, odd an on_write text.
    write("motionText_fuzz", {
        "ramp": b"\x00ramp from=0 to=100 period=10 shape=triangle",
        "sine": b"\x00sine min=228 max=232 period=60 phase=0.25",
        "square": b"\x00square low=0 high=1 period=2 duty=0.5",
        "clock": b"\x00clock since=start",
        "uniform": b"\x00uniform min=49.9 max=50.1 period=1",
        "walk": b"\x00walk start=230 min=225 max=235 step=0.5 period=1",
        "counter": b"\x00counter step=1 per=read wrap=1000",
        "counter_period": b"\x00counter step=1 period=1",
        "integral": b"\x00integral of=power scale=0.0000002778",
        "follow": b"\x00follow of=speed_setpoint lag=2",
        "follow_rate": b"\x00follow of=speed_setpoint rate=100",
        "copy": b"\x00copy of=temperature scale=1.8 offset=32",
        "bad_period": b"\x00ramp from=0 to=1 period=0",
        "reactions": b"\x01when=1 running=1 after=2; fault=0",
        "reactions_named_when": b"\x01when=1 after=2;when=3",
        "reactions_empty": b"\x01a=1;;",
    })
    point = b"- {name: a, address: 0, table: holding_registers, type: u16, value: -1.5}"
    write("yamlTree_fuzz", {
        "every_key": model_every_key,
        "runs": b"devices:\n  - points:\n" + b"".join(b"      " + point + b"\n" for _ in range(3))
                + b"    csv: x\n  - {units: 2, gaps: null}\npoints:\n" + point + b"\r\n" + point,
        "not_entries": b"a: |\n  " + point + b"\nb: \"x\n  " + point + b"\"\nc: x\n  " + point + b"\n",
        "anchor_after": b"- &p {k: v}\n" + point + b"\n" + point + b"\n- *p\n",
        "broken_after": b"x:\n  " + point + b"\n  " + point + b"\n y: [\n",
        # Values of words and blanks, and lines where the blanks end the value or the line.
        "behaviours": b"points:\n"
                      b"  - {name: v, type: f32, behaviour: sine min=228 max=232 period=60}\n"
                      b"  - {name: w, behaviour: walk start=-1 min=-5 max=5 step=0.5 period=1 }\n"
                      b"  - {name: s, access: rw, on_write: when=1 running=1 after=2; fault=0}\n"
                      b"  - {name: t, behaviour: a=b  c - d}\n"
                      b"  - {name: u, behaviour: x #y}\n"
                      b"  - {name: x, behaviour: counter step=1 per=read, value: 3 }\r\n",
    })
    write("pointCsv_fuzz", {
        "reference": b"\x01name,reference,type,order,scale,offset,access,value\r\n"
                     b"flow,40001,f32,CDAB,0.1,0,rw,12.5\r\n\"tag, \"\"A\"\"\",40003,u16,,,,ro,7\r\n",
        "wire": b"\x00name,address,table,type,bit,registers,long_register,value\n"
                b"ready,5,input_registers,bit,3,,,1\nname,6,holding_registers,string,,2,,\"a\nb\"\n"
                b"total,8,holding_registers,u32,,,true,4000000000\n",
        "bad_column": b"\x00name,adress,type\nx,1,u16\n",
        "open_quote": b"\x01name,reference,type\n\"x,40001,u16\n",
        "behaviours": b"\x00name,address,table,type,access,behaviour,on_write\n"
                      b"total,0,holding_registers,u32,,counter step=1 per=read wrap=1000,\n"
                      b"volts,2,input_registers,f32,,sine min=228 max=232 period=60,\n"
                      b"reset,0,coils,bool,rw,,total=0 after=1\n",
    })

    write("unitList_fuzz", {
        "example": b"1-10,17,200-210",
        "all": b"0-255",
        "overlapping": b"5,1-9,9-5",
        "empty_item": b"1,,2",
        "past_255": b"250-256",
    })

    # Role, unit, PDU length and 8 PDU bytes, then the rules file.
    def role_seed(role, unit, pdu, rules):
        return bytes([role, unit, len(pdu) - 1]) + pdu.ljust(8, b"\0") + rules
    example_rules = (b"# role access units functions references\n"
                     b"operator read * 1-4 *\noperator write 1 6,16 101-200\n* read * 43 *\n")
    write("roleRules_fuzz", {
        "operator_write_in_range": role_seed(1, 1, bytes.fromhex("06009600ff"), example_rules),
        "operator_write_outside": role_seed(1, 1, bytes.fromhex("06000a0007"), example_rules),
        "no_role_read_23": role_seed(0, 3, bytes.fromhex("1700000002000a0001"[:16]), example_rules),
        "bad_access": role_seed(2, 0, b"\x03", b"x readwrite * * *\n"),
        "bad_reference": role_seed(2, 0, b"\x03", b"x read * * 0-5\n"),
    })

    # Request PDUs, whole and cut short.
    write("requestSpan_fuzz", {
        "read_holding": READ_HOLDING[1:],
        "read_coils_short": READ_COILS[1:4],
        "write_coil": WRITE_COIL[1:],
        "write_coils": WRITE_COILS[1:],
        "mask_write_short": MASK_WRITE[1:4],
        "read_write_registers": READ_WRITE_REGISTERS[1:],
        "read_write_short": READ_WRITE_REGISTERS[1:9],
        "read_file_record": READ_FILE_RECORD[1:],
        "device_id": DEVICE_ID[1:],
    })

    write("faultRule_fuzz", {
        "every_nth_exception": b"unit=5,fc=3,ref=100-199,every=10:exception=4",
        "probability_percent": b"fc=16,probability=12.5%:lose=reply",
        "first_n_checksum": b"unit=0x10-0x20,first=3:bad-checksum",
        "delay_range_alone": b"delay=200-400",
        "junk_and_delay": b":junk=256,delay=0-100000",
        "last_ref_cut": b"ref=65536:cut=1024",
        "split_close": b"fc=1-4:split=50",
        "probability_one_close": b"probability=1:close",
        "other_unit": b"other-unit,delay=5",
        "two_colons": b"unit=1:fc=3:close",
        "lost_with_delay": b"lose=request,delay=10",
        "action_before_colon": b"exception=4:close",
    })

    # The list, a newline, then a master address to judge against it.
    write("allowList_fuzz", {
        "example": b"127.0.0.1,10.0.0.0/8,::1,fd00::/8\n10.1.2.3",
        "odd_prefixes": b"192.168.1.128/25,2001:db8::/33\n2001:db8:7fff::1",
        "mapped_entry": b"::ffff:10.0.0.0/104\n::ffff:10.9.9.9",
        "zero_prefix": b"0.0.0.0/0,::/0\n::1",
        "prefix_too_long": b"10.0.0.0/33\n10.0.0.1",
        "empty_entry": b"127.0.0.1,,::1\n127.0.0.1",
        "name": b"localhost\n127.0.0.1",
        "bind_literal": b"::",
    })


    # Events for the trace (see frameTrace_fuzz.cpp): kind, parameter, endpoint facts, slot,
    # value, length, bytes, and after them an IPv6 peer's address.
    def event(kind, parameter=0, facts=0, slot=0, value=0, data=b"", ipv6_address=b""):
        return (bytes([kind, parameter, facts, slot]) + value.to_bytes(2, "big")
                + len(data).to_bytes(2, "big") + data + ipv6_address)

    rx, drop, tx, opened, closed, full, counters, _, fault, hold = range(10)
    dev_tx, dev_rx, dev_refused, dev_timeout, dev_link = range(11, 16)
    ipv4, ipv6, device = 1, 2, 3
    silence, frame_timeout, skipped, wire_length, unframed = 4, 8, 16, 32, 64
    json = 8
    tcp, udp, enc, rtu_serial, ascii_serial = range(5)
    mbap_exception = bytes.fromhex("0001 0000 0003 01 83 02")
    ascii_events = (event(rx, 0, device | skipped, value=3, data=b"010300000001FB")
                    + event(drop, 5, device, data=b"010300000001FC")
                    + event(drop, 6, device, data=b"0103g")
                    + event(tx, 0, device, data=b":010302000AF0\r\n")
                    + event(drop, 2, device, data=b"0103"))
    # With the model (bit 4 of the first byte): reads and their replies, writes of each kind.
    model = 16
    read_all = bytes.fromhex("01 03 0000 0019")
    read_all_reply = bytes.fromhex("01 03 32") + bytes(range(1, 51))
    model_events = (event(rx, 0, ipv4, 1, 40000, mbap(1, read_all))
                    + event(tx, 0, ipv4, 1, 40000, mbap(1, read_all_reply))
                    + event(rx, 0, ipv4, 1, 40000, mbap(2, bytes.fromhex("01 03 0018 0001")))
                    + event(tx, 0, ipv4, 1, 40000, mbap(2, bytes.fromhex("01 03 04 41A0 0000")))
                    + event(rx, 0, ipv4, 1, 40000, mbap(3, bytes.fromhex("01 01 0000 0002")))
                    + event(tx, 0, ipv4, 1, 40000, mbap(3, bytes.fromhex("01 01 01 03")))
                    + event(rx, 0, ipv4, 1, 40000, mbap(4, WRITE_REGISTERS))
                    + event(rx, 0, ipv4, 1, 40000, mbap(5, bytes.fromhex("01 16 0017 0000 8001")))
                    + event(rx, 0, ipv4, 1, 40000, mbap(6, bytes.fromhex("01 05 0000 FF00"))))
    serial_model_events = (event(rx, 0, device, data=rtu(READ_WRITE_REGISTERS))
                           + event(tx, 0, device, data=rtu(bytes.fromhex("01 17 0C") + bytes(12)))
                           + event(rx, 0, device, data=rtu(bytes.fromhex("81 04 0000 0004")))
                           + event(tx, 0, device, data=rtu(bytes.fromhex("81 04 08 4142 4344 0000 0000"))))
    write("frameTrace_fuzz", {
        "model_tcp_text": bytes([tcp | model]) + model_events,
        "model_tcp_json": bytes([tcp | json | model]) + model_events,
        "model_rtu_json": bytes([rtu_serial | json | model]) + serial_model_events,
        "tcp_text": bytes([tcp])
        + event(opened, 0, ipv4, 1, 40000)
        + event(rx, 0, ipv4, 1, 40000, mbap(1, READ_HOLDING))
        + event(tx, 0, ipv4, 1, 40000, mbap_exception)
        + event(rx, 0, ipv4, 1, 40000, mbap(2, WRITE_REGISTERS))
        + event(drop, 0, ipv4, 1, 40000, mbap(1, READ_HOLDING, protocol=5))
        + event(closed, 2, ipv4, 1, 40000)
        + event(full) + event(counters),
        "tcp_json_ipv6": bytes([tcp | json])
        + event(rx, 0, ipv6, 3, 502, mbap(1, READ_HOLDING), bytes(15) + b"\x01")
        + event(closed, 4, ipv6, 3, 502, ipv6_address=bytes(16))
        + event(counters),
        "udp_json": bytes([udp | json])
        + event(rx, 0, ipv4, 0, 1234, mbap(1, READ_HOLDING))
        + event(drop, 1, ipv4 | wire_length, 0, 100, mbap(1, READ_HOLDING))
        + event(drop, 7, ipv4, 0, 1, mbap(1, READ_HOLDING)),
        "enc_text": bytes([enc])
        + event(rx, 0, ipv4, 2, 9, rtu(READ_HOLDING))
        + event(drop, 5, ipv4, 2, 9, READ_HOLDING + b"\x00\x00")
        + event(drop, 3, ipv4, 2, 9, READ_HOLDING * 50),
        "rtu_json": bytes([rtu_serial | json])
        + event(rx, 0, device | silence | frame_timeout, 0, 1750, READ_HOLDING[:5])
        + event(drop, 4, device | silence | frame_timeout, 0, 1750, READ_HOLDING[:5])
        + event(drop, 9, device | unframed, 0, 0, bytes.fromhex("00 06 0001 000A"))
        + event(tx, 0, device | silence, 0, 3500, rtu(READ_HOLDING)),
        "fault_and_hold_json": bytes([tcp | json])
        + event(fault, 1, ipv4, 1, 1004)  # exception 4 by rule 1
        + event(hold, 0, ipv4, 1, 2)
        + event(fault, 0, ipv4, 0, 250)  # a delay for every reply, no rule
        + event(counters),
        "ascii_text": bytes([ascii_serial]) + ascii_events,
        "ascii_json": bytes([ascii_serial | json]) + ascii_events,
        # The device leg: a MODBUS/TCP master's device speaks UDP, an RTU master's ASCII.
        "upstream_tcp_json": bytes([tcp | json])
        + event(dev_tx, 0, 0, 0, 256, mbap(1, READ_HOLDING))
        + event(dev_rx, 0, 0, 0, 256, mbap(1, bytes.fromhex("01 03 02 002A")))
        + event(dev_tx, 0, 0, 0, 512, mbap(2, READ_HOLDING))
        + event(dev_refused, 12, 0, 0, 0, mbap(7, bytes.fromhex("01 03 02 002A")))
        + event(dev_timeout, 0, 0, 0, 512)
        + event(dev_link, 1) + event(dev_link, 2) + event(counters),
        "upstream_rtu_text": bytes([rtu_serial])
        + event(dev_tx, 0, 0, 0, 1, b":010300000001FB\r\n")
        + event(dev_rx, 0, 0, 0, 1, b":010302002AD0\r\n")
        + event(dev_refused, 8, 0, 0, 0, b":010302002AD1\r\n")
        + event(dev_link, 0) + event(counters),
    })

if __name__ == "__main__":
    main()
