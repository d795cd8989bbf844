// YAML texts through YamlTree. The input is the text. Checked: load, which reads the plain
// one-line flow maps itself, gives the same tree as loadPlain, which leaves every line to
// yaml-cpp, or fails with the same message.

#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/model/YamlTree.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The message of the error that loading throws, or "" with found set.
std::string loadTree(YamlTree& tree, std::string_view text, bool plain, bool& found) {
    try {
        found = plain ? tree.loadPlain(text) : tree.load(text);
        return "";
    } catch (const YAML::Exception& e) {
        return e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    YamlTree quick;
    YamlTree plain;
    bool quickFound = false;
    bool plainFound = false;
    const std::string quickError = loadTree(quick, text, false, quickFound);
    const std::string plainError = loadTree(plain, text, true, plainFound);
    fuzzCheck(quickError == plainError, "load and loadPlain fail differently");
    if (!quickError.empty()) return 0;
    fuzzCheck(quickFound == plainFound, "load and loadPlain disagree on a document");
    fuzzCheck(quick.sameAs(plain), "load and loadPlain build different trees");
    return 0;
}
