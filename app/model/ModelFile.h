#pragma once
// Reads a device model file (YAML) into a DeviceModel, checking it whole before anything
// uses it. Every problem comes back as one line "FILE:LINE:COLUMN: what is wrong"; the
// reader prints nothing and never exits. The format, by example:
//
//   addresses: reference        # required: "reference" (device-manual numbers, 40001 is
//                               #   holding register 0) or "wire" (0-based, with a table)
//   devices:
//     - units: 1-3              # required: unit ids as --units takes them
//       order: CDAB             # default byte order of the points whose value has as many
//                               #   bytes as it has letters (strings count as 2 bytes: AB
//                               #   or BA); other sizes default to AB, ABCD, ABCDEFGH
//       gaps: exception         # or zero: what a read of an address without a point gets
//       split_reads: serve      # or refuse: a read starting or ending inside a value
//       write_exception: 2      # the exception of a refused write, 1-255
//       input_registers_are_holding: false   # aliases, as kelvro's default image has them
//       discrete_inputs_are_coils: false
//       identification:         # FC 43/14 objects, each optional
//         vendor: Halvorn
//         product_code: FX-200
//         revision: "1.4"
//         vendor_url: https://www.halvorn.example
//         product_name: Flow computer
//         model_name: FX-200/2
//       slave_id: FX-200 flow computer   # FC 17 text
//       points:
//         - {name: flow, reference: 40001, type: f32, scale: 1, offset: 0, access: rw,
//            value: 12.5}
//         - {name: status, reference: 30001, type: u16, order: BA}
//         - {name: ready, reference: 30002, type: bit, bit: 3, value: 1}
//         - {name: pump, reference: 00001, type: bool, access: rw}
//         - {name: tag, reference: 40010, type: string, registers: 8, value: FX-200}
//         - {name: total, reference: 47001, type: i32, long_register: true}
//         - {name: volts, reference: 30010, type: u16, behaviour: sine min=228 max=232 period=60}
//         - {name: start, reference: 00002, type: bool, access: rw,
//            on_write: when=1 running=1 after=2; fault=0}
//       points_csv: more_points.csv      # more points, the same keys as CSV columns; the
//                                        #   path is relative to this file's folder
//
// With "addresses: wire" a point gives `address: 0`-65535 and `table:` (coils,
// discrete_inputs, input_registers, holding_registers) in place of `reference`. References
// are five digits (00001-09999, 10001-19999, 30001-39999, 40001-49999) or six (000001-065536,
// 100001-165536, 300001-365536, 400001-465536); any other number is refused, never guessed.
// Types: bool (coils, discrete inputs), bit (with `bit: 0`-15 of a register), u16, i16, u32,
// i32, u64, i64, f32, f64, string (with `registers:`). `order` is letters for the value's
// bytes as sent (AB/BA, ABCD/CDAB/BADC/DCBA.., eight letters for 64 bits; strings AB or BA).
// `access` is ro (the default) or rw; `value` is the start value in engineering units
// (raw * scale + offset), a string's text, 0/1 or true/false for bits; without it a point
// starts at raw 0. `long_register: true` puts an i32/u32/f32 in one 32-bit register.
// `behaviour` makes a point's value move and `on_write` sets other points of the unit when
// a master writes it (MotionText.h has the notation). A point with a behaviour is
// read-only and a number; one with reactions is rw; of= and reaction targets name number
// points of the same unit, without loops of of=, and a reaction cannot set a point that
// moves by the time alone (ramp, sine, square, clock, uniform, copy).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/model/DeviceModel.h"

struct ModelReadResult {
    DeviceModel model;
    std::string error;  // empty when the model is good
    [[nodiscard]] bool ok() const { return error.empty(); }
};

class ModelFile {
  public:
    // Reads a whole file for points_csv: true with text, or false with the reason.
    using TextLoader =
        std::function<bool(const std::string& path, std::string& text, std::string& reason)>;

    // Reads the model file at path; its points_csv files are read next to it.
    [[nodiscard]] static ModelReadResult read(const std::string& path);
    // Parses a model from text; fileName names it in messages and is where points_csv
    // paths are taken relative to; loader reads those files.
    [[nodiscard]] static ModelReadResult parse(std::string_view text, const std::string& fileName,
                                               const TextLoader& loader);
    // Model and CSV files larger than this are refused.
    static constexpr std::size_t MAX_FILE_SIZE = std::size_t{64} << 20;
    // The default loader: the file's bytes, or strerror's text (or that it is too large).
    [[nodiscard]] static bool loadFile(const std::string& path, std::string& text,
                                       std::string& reason);
};
