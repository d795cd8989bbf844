/*
 * Checks the model writer against the model file reader and the file system. A two-unit model,
 * with quotes, backslashes, a colon, a hash, a tab, non-ASCII text and control bytes in its texts,
 * is turned into text, parsed back and compared field by field. A real temporary folder then shows
 * that writeFile replaces the whole content, leaves a 0644 file and no other file, and names the
 * cause and path when the folder is gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/model/ModelFile.h"
#include "app/model/ModelWriter.h"

namespace {

// writable defaults to false, so only coil_0 and hr_7 in the sample are writable.
ModelPoint point(const char* name, PointTable table, std::uint16_t address, PointType type,
                 double value, bool writable = false) {
    ModelPoint made;
    made.name = name;
    made.table = table;
    made.address = address;
    made.type = type;
    made.value = value;
    made.writable = writable;
    return made;
}

// The unit with id 247 has no points and default texts, so the round trip must also keep an empty
// unit.
DeviceModel sample() {
    DeviceModel model;
    UnitModel first;
    first.units.insert(1);
    first.units.insert(2);
    first.identification[0] = "Quorvel \"Q\" \\ Ltd";
    first.identification[2] = "2.1: beta # not a comment";
    first.identification[5] = "Zähler\tline";
    // The length is given because the text holds bytes 0x01 and 0x7F.
    first.slaveIdText = std::string("id\x01\x7F", 4);
    first.points.push_back(point("coil_0", PointTable::COILS, 0, PointType::BOOL, 1, true));
    first.points.push_back(point("di_9", PointTable::DISCRETE_INPUTS, 9, PointType::BOOL, 0));
    first.points.push_back(
        point("ir_65535", PointTable::INPUT_REGISTERS, 65535, PointType::U16, 65535));
    first.points.push_back(
        point("hr_7", PointTable::HOLDING_REGISTERS, 7, PointType::U16, 0, true));
    model.units.push_back(first);
    UnitModel bare;
    bare.units.insert(247);
    model.units.push_back(bare);
    return model;
}

ModelReadResult readBack(const std::string& text) {
    return ModelFile::parse(text, "learned.yaml", ModelFile::loadFile);
}

TEST(ModelWriter, WhatItWritesReadsBackToTheSameMap) {
    const DeviceModel written = sample();
    // The header holds a newline, yet the text must still parse.
    const ModelReadResult read = readBack(ModelWriter::text(written, "made by a test\nline two"));
    ASSERT_TRUE(read.ok()) << read.error;
    ASSERT_EQ(read.model.units.size(), written.units.size());
    for (std::size_t u = 0; u < written.units.size(); ++u) {
        const UnitModel& want = written.units[u];
        const UnitModel& got = read.model.units[u];
        EXPECT_EQ(got.units.format(), want.units.format());
        EXPECT_EQ(got.identification, want.identification);
        EXPECT_EQ(got.slaveIdText, want.slaveIdText);
        // The sample never sets gaps, so both units must read back with GapPolicy::EXCEPTION.
        EXPECT_EQ(got.gaps, GapPolicy::EXCEPTION);
        ASSERT_EQ(got.points.size(), want.points.size());
        for (std::size_t p = 0; p < want.points.size(); ++p) {
            EXPECT_EQ(got.points[p].name, want.points[p].name);
            EXPECT_EQ(got.points[p].table, want.points[p].table);
            EXPECT_EQ(got.points[p].address, want.points[p].address);
            EXPECT_EQ(got.points[p].type, want.points[p].type);
            EXPECT_EQ(got.points[p].value, want.points[p].value);
            EXPECT_EQ(got.points[p].writable, want.points[p].writable);
        }
    }
}

TEST(ModelWriter, WritesWholeFilesAndSaysWhyItCannot) {
    char folder[] = "/tmp/kelvro-writer-XXXXXX";
    // mkdtemp fills in the XXXXXX of folder in place, so folder is the real path afterwards.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/model.yaml";
    EXPECT_EQ(ModelWriter::checkWritable(path), "");
    EXPECT_EQ(ModelWriter::writeFile(path, "first"), "");
    EXPECT_EQ(ModelWriter::writeFile(path, "second"), "");
    std::string text;
    std::string reason;
    ASSERT_TRUE(ModelFile::loadFile(path, text, reason)) << reason;
    EXPECT_EQ(text, "second");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644U);
    // Nothing is left beside it.
    EXPECT_EQ(std::remove(path.c_str()), 0);
    // rmdir fails on a folder that is not empty, so success shows writeFile left no other file.
    EXPECT_EQ(rmdir(folder), 0);

    // The folder is now gone, so both calls must fail: checkWritable reports the system's reason
    // and writeFile reports the path.
    const std::string missing = std::string(folder) + "/model.yaml";
    EXPECT_NE(ModelWriter::checkWritable(missing).find("No such file or directory"),
              std::string::npos);
    EXPECT_NE(ModelWriter::writeFile(missing, "x").find(missing), std::string::npos);
}

}  // namespace
