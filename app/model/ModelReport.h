#pragma once
// The map of a model as --check-model prints it: per device its units and rules, then per
// table the address ranges it maps and one line per point, addresses written as the file
// writes them. For reading a model back and for CI logs.

#include <cstdio>

#include "app/model/ModelUnits.h"

struct ModelReport {
    static void print(std::FILE* out, const ModelUnits& units);
};
