#include "app/images/DataImages.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/images/ValuesFile.h"

namespace {

using Kind = ValuesFile::Kind;
using Run = ValuesFile::Run;

int reportFailure(const std::string& text) {
    std::fprintf(stderr, "%s!\n", text.c_str());
    return EXIT_FAILURE;
}

const char* tableName(Kind kind) {
    switch (kind) {
        case Kind::BIT:
        case Kind::COIL:
            return "coil";
        case Kind::DISCRETE:
            return "discrete input";
        case Kind::INPUT:
            return "input register";
        case Kind::LONG:
            return "long register";
        case Kind::REGISTER:
        case Kind::HOLDING:
            break;
    }
    return "holding register";
}

// The slots of map that hold the count references from firstRef of kind's table ("long":
// long registers of either register table), or null when one of them holds none.
const ModelMap::Slot* mappedSlots(const ModelMap& map, Kind kind, int firstRef, int count) {
    const int address = firstRef - 1;
    if (kind != Kind::LONG) {
        const auto table = static_cast<ModelMap::Table>(ValuesFile::arrayOf(kind));
        return map.fullRange(table, address, count, 0);
    }
    const ModelMap::Slot* slots =
        map.fullRange(ModelMap::HOLDING_REGISTERS, address, count, ModelMap::LONG);
    return slots != nullptr
               ? slots
               : map.fullRange(ModelMap::INPUT_REGISTERS, address, count, ModelMap::LONG);
}

// What is wrong with writing run through the model, or empty. A value where no point is
// would be served nowhere. A unit that the model does not play takes the default image's
// kinds when it has a default table (defaultTables), else nothing.
std::string modelProblem(const ModelUnits& models, const Run& run, bool defaultTables) {
    const std::string unit = "unit " + std::to_string(run.unit);
    const ModelTable* table = models.table(run.unit);
    if (table == nullptr) {
        if (!defaultTables) return unit + " is not played by the model";
        if (run.kind == Kind::REGISTER || run.kind == Kind::BIT) return {};
        return unit + " is not played by the model, and kind " +
               std::string(ValuesFile::kindName(run.kind)) + " is for a model's tables";
    }
    const ModelMap& map = table->modelMap();
    if (mappedSlots(map, run.kind, run.firstRef, run.count) != nullptr) return {};
    int reference = run.firstRef;
    while (mappedSlots(map, run.kind, reference, 1) != nullptr) ++reference;
    return unit + " has no " + tableName(run.kind) + " at reference " + std::to_string(reference);
}

// Where a checked run's values go in the table of its unit; null for a unit that the
// model does not play.
std::uint16_t* modelWord(const ModelUnits& models, const Run& run) {
    ModelTable* table = models.table(run.unit);
    if (table == nullptr) return nullptr;
    const ModelMap::Slot* first = mappedSlots(table->modelMap(), run.kind, run.firstRef, run.count);
    return table->words() +
           (run.kind == Kind::LONG ? ModelStore::lowHalf(first->word) : first->word);
}

// The model's tables serve from the image's units; a new image gets the start values.
void serveFromImage(const ModelUnits& models, const ImageFile& image) {
    for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit) {
        ModelTable* table = models.table(unit);
        if (table == nullptr) continue;
        table->useStore(image.modelUnit(unit));
        if (image.created()) table->writeStartValues();
    }
}

int exportImage(const char* path) {
    ImageFile image;
    if (!image.open(path, 0, ImageFile::Access::READ_ONLY)) return reportFailure(image.errorText());
    if (image.version() == ImageFile::SEPARATE_TABLES) {
        const std::uint16_t* units[ImageFile::UNIT_COUNT];
        for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit)
            units[unit] = image.modelUnit(unit);
        ValuesFile::write(stdout, units);
    } else {
        const DiagnosticStore* stores[ImageFile::UNIT_COUNT];
        for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit) stores[unit] = image.unit(unit);
        ValuesFile::write(stdout, stores);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return reportFailure("standard output: write error");
    return EXIT_SUCCESS;
}

int applyValues(const char* valuesPath, const char* imagePath, const char* modelFile) {
    ModelUnits models;
    if (modelFile != nullptr) {
        const std::string failure = models.load(modelFile);
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return EXIT_FAILURE;
        }
    }
    // A model needs version 2; otherwise the image says, and a new one is version 1.
    const std::uint32_t version =
        modelFile != nullptr ? ImageFile::SEPARATE_TABLES : ImageFile::versionOf(imagePath);
    const bool separate = version == ImageFile::SEPARATE_TABLES;
    // Every line is checked before the image is touched, or even created.
    ValuesFile values;
    if (!values.read(valuesPath,
                     separate ? ValuesFile::Kinds::SEPARATE : ValuesFile::Kinds::SHARED))
        return reportFailure(values.errorText());
    if (modelFile != nullptr &&
        !values.check([&models](const Run& run) { return modelProblem(models, run, false); }))
        return reportFailure(values.errorText());
    ImageFile image;
    if (!image.open(imagePath, version)) return reportFailure(image.errorText());
    if (modelFile != nullptr) {
        serveFromImage(models, image);
        values.applyTo([&models](const Run& run) { return modelWord(models, run); });
    } else if (image.version() == ImageFile::SEPARATE_TABLES) {
        // No model to say where a point is: the arrays as the kinds name them.
        values.applyTo([&image](const Run& run) {
            return image.modelUnit(run.unit) +
                   ModelStore::word(ValuesFile::arrayOf(run.kind), run.firstRef - 1);
        });
    } else {
        DiagnosticStore* stores[ImageFile::UNIT_COUNT];
        for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit) stores[unit] = image.unit(unit);
        values.applyTo(stores);
    }
    return EXIT_SUCCESS;
}

}  // namespace

int DataImages::runTool(const ImageSettings& settings, const char* modelFile) {
    if (settings.exportImage != nullptr) return exportImage(settings.exportImage);
    // The command line refuses --apply without --image.
    return applyValues(settings.applyFile, settings.imageFile, modelFile);
}

void DataImages::prepare(const ImageSettings& settings, Tables tables, const ModelUnits* models) {
    ValuesFile values;
    if (settings.loadFile != nullptr) {
        const auto kinds =
            models != nullptr ? ValuesFile::Kinds::SEPARATE : ValuesFile::Kinds::SHARED;
        if (!values.read(settings.loadFile, kinds)) std::exit(reportFailure(values.errorText()));
        if (models != nullptr &&
            !values.check([models](const Run& run) { return modelProblem(*models, run, true); }))
            std::exit(reportFailure(values.errorText()));
    }
    if (settings.imageFile != nullptr) {
        const std::uint32_t version =
            models != nullptr ? ImageFile::SEPARATE_TABLES : ImageFile::SHARED_TABLES;
        if (!image.open(settings.imageFile, version)) std::exit(reportFailure(image.errorText()));
        if (models != nullptr) {
            serveFromImage(*models, image);
        } else {
            for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit)
                tables[static_cast<std::size_t>(unit)]->useStore(image.unit(unit));
        }
    }
    if (settings.loadFile != nullptr) {
        loaded = std::move(values);
        valuesLoaded = true;
        rewriteLoadedValues(tables, models);
    }
}

void DataImages::rewriteLoadedValues(Tables tables, const ModelUnits* models) const {
    if (!valuesLoaded) return;
    // A unit that the model plays is served by its table, the others by the default one.
    DiagnosticStore* stores[ImageFile::UNIT_COUNT];
    for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit) {
        const bool played = models != nullptr && models->table(unit) != nullptr;
        stores[unit] = played ? nullptr : &tables[static_cast<std::size_t>(unit)]->getStore();
    }
    loaded.applyTo(stores);
    if (models != nullptr)
        loaded.applyTo([models](const Run& run) { return modelWord(*models, run); });
}
