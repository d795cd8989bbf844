#include "app/images/DataImages.h"

#include <cstdio>
#include <cstdlib>

#include "app/images/ValuesFile.h"

namespace {

int reportFailure(const std::string& text) {
    std::fprintf(stderr, "%s!\n", text.c_str());
    return EXIT_FAILURE;
}

int exportImage(const char* path) {
    ImageFile image;
    if (!image.open(path, ImageFile::Access::READ_ONLY)) return reportFailure(image.errorText());
    const DiagnosticStore* stores[ImageFile::UNIT_COUNT];
    for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit) stores[unit] = image.unit(unit);
    ValuesFile::write(stdout, stores);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return reportFailure("standard output: write error");
    return EXIT_SUCCESS;
}

int applyValues(const char* valuesPath, const char* imagePath) {
    // Every line is checked before the image is touched, or even created.
    ValuesFile values;
    if (!values.read(valuesPath)) return reportFailure(values.errorText());
    ImageFile image;
    if (!image.open(imagePath)) return reportFailure(image.errorText());
    DiagnosticStore* stores[ImageFile::UNIT_COUNT];
    for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit) stores[unit] = image.unit(unit);
    values.applyTo(stores);
    return EXIT_SUCCESS;
}

}  // namespace

int DataImages::runTool(const ImageSettings& settings) {
    if (settings.exportImage != nullptr) return exportImage(settings.exportImage);
    // The command line refuses --apply without --image.
    return applyValues(settings.applyFile, settings.imageFile);
}

void DataImages::prepare(const ImageSettings& settings, Tables tables) {
    ValuesFile values;
    if (settings.loadFile != nullptr && !values.read(settings.loadFile))
        std::exit(reportFailure(values.errorText()));
    if (settings.imageFile != nullptr) {
        if (!image.open(settings.imageFile)) std::exit(reportFailure(image.errorText()));
        for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit)
            tables[static_cast<std::size_t>(unit)]->useStore(image.unit(unit));
    }
    if (settings.loadFile != nullptr) {
        DiagnosticStore* stores[ImageFile::UNIT_COUNT];
        for (int unit = 0; unit < ImageFile::UNIT_COUNT; ++unit)
            stores[unit] = &tables[static_cast<std::size_t>(unit)]->getStore();
        values.applyTo(stores);
    }
}
