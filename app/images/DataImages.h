#pragma once
// The slave images beyond anonymous memory: the image file that the tables serve from
// (--image), the values written into them at start-up (--load), and the two tools that
// serve nothing (--export-image, --apply). The simulator owns one and prepares it once,
// before its server exists; the mapping lives until the process ends.
//
// Without a model the default image's 256 tables serve from an image of format version 1.
// With a model (--model) its tables serve from an image of version 2, which a new file gets
// with the model's start values; the units that the model does not play keep the default
// image's tables in memory. ImageFile describes both formats, ValuesFile the values.

#include <memory>
#include <span>

#include "app/SimulatorConfig.h"
#include "app/images/ImageFile.h"
#include "app/images/ValuesFile.h"
#include "app/model/ModelUnits.h"
#include "table/DiagnosticMbusDataTable.h"

class DataImages {
  public:
    using Tables = std::span<const std::unique_ptr<DiagnosticMbusDataTable>>;

    // True when the command line asks for a tool rather than for serving.
    [[nodiscard]] static bool isTool(const ImageSettings& settings) {
        return settings.exportImage != nullptr || settings.applyFile != nullptr;
    }
    // --export-image: the image's non-zero values in the values file format on standard
    // output. --apply: the values file written into the image; with modelFile (--model)
    // through the model's tables, as --load does, into an image of version 2. Returns the
    // exit status: 0, or 1 after one line on standard error naming the file and the fault.
    [[nodiscard]] static int runTool(const ImageSettings& settings, const char* modelFile);

    // Start-up, for one table per slave address and the model's tables (null without a
    // model): reads the whole values file and checks it, maps the image and hands each
    // table its unit, then writes the values. Returns only when all of it worked; otherwise
    // prints one line naming the file (and line) and what is wrong and exits with status 1,
    // before any image has been changed.
    void prepare(const ImageSettings& settings, Tables tables, const ModelUnits* models);

    // The --load values written again (after a reset of the tables to zero and the model's
    // start values); nothing without --load. Not while a request is being served.
    void rewriteLoadedValues(Tables tables, const ModelUnits* models) const;

  private:
    ImageFile image;
    // --load's values, kept for rewriteLoadedValues.
    ValuesFile loaded;
    bool valuesLoaded = false;
};
