// Image files of both format versions: what a new one holds on disk, where a unit's values
// land in it, and the one-line refusals of an image of the other version.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/images/ImageFile.h"

namespace {

// A folder of its own, removed with what is in it.
class ImageFileTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvro-image-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        for (const char* name : {"v1.img", "v2.img"}) unlink((folder + "/" + name).c_str());
        rmdir(folder.c_str());
    }
    [[nodiscard]] std::string path(const char* name) const { return folder + "/" + name; }

    // The u32 at offset of the file at path.
    static std::uint32_t u32At(const std::string& file, long offset) {
        std::FILE* in = std::fopen(file.c_str(), "rb");
        std::uint8_t bytes[4] = {};
        if (in != nullptr) {
            std::fseek(in, offset, SEEK_SET);
            (void)std::fread(bytes, 1, sizeof bytes, in);
            std::fclose(in);
        }
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
    }

    std::string folder;
};

TEST_F(ImageFileTest, NewSeparateTablesImageIsSparseWithItsLayoutInTheHeader) {
    const std::string file = path("v2.img");
    {
        ImageFile image;
        ASSERT_TRUE(image.open(file.c_str(), ImageFile::SEPARATE_TABLES)) << image.errorText();
        EXPECT_TRUE(image.created());
        EXPECT_EQ(image.version(), 2U);
        image.modelUnit(7)[ModelStore::word(ModelStore::HOLDING_REGISTERS, 10)] = 0xBEEF;
        image.modelUnit(255)[ModelStore::word(ModelStore::LONG_LOW_HALVES, 65535)] = 0x1234;
    }
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 167776256);
    EXPECT_LT(status.st_blocks * 512, 1 << 20);  // the header and two touched pages
    const std::uint32_t header[] = {2, 4096, 256, 655360, 5, 65536};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u32At(file, 8 + 4 * i), header[i]) << "field " << i;
    EXPECT_EQ(u32At(file, 4096 + 655360L * 7 + 3 * 131072 + 2 * 10) & 0xFFFF, 0xBEEFU);
    EXPECT_EQ(u32At(file, 4096 + 655360L * 256 - 4) >> 16, 0x1234U);

    // Opened again the values are there, and the file was not created this time.
    ImageFile again;
    ASSERT_TRUE(again.open(file.c_str(), 0, ImageFile::Access::READ_ONLY));
    EXPECT_FALSE(again.created());
    EXPECT_EQ(again.version(), 2U);
    EXPECT_EQ(again.modelUnit(7)[ModelStore::word(ModelStore::HOLDING_REGISTERS, 10)], 0xBEEF);
}

TEST_F(ImageFileTest, AnImageOfTheOtherVersionIsRefusedInOneLine) {
    const std::string v1 = path("v1.img");
    const std::string v2 = path("v2.img");
    {
        ImageFile shared;
        ImageFile separate;
        ASSERT_TRUE(shared.open(v1.c_str(), 0));
        ASSERT_TRUE(separate.open(v2.c_str(), ImageFile::SEPARATE_TABLES));
        EXPECT_EQ(shared.version(), 1U);  // a new image without a version asked for
    }
    EXPECT_EQ(ImageFile::versionOf(v1.c_str()), 1U);
    EXPECT_EQ(ImageFile::versionOf(v2.c_str()), 2U);
    EXPECT_EQ(ImageFile::versionOf(path("none.img").c_str()), 0U);

    ImageFile image;
    EXPECT_FALSE(image.open(v1.c_str(), ImageFile::SEPARATE_TABLES));
    EXPECT_EQ(image.errorText(), v1 + ": image format version 1 holds the default image's shared "
                                      "tables; a model needs version 2");
    EXPECT_FALSE(image.open(v2.c_str(), ImageFile::SHARED_TABLES));
    EXPECT_EQ(image.errorText(), v2 + ": image format version 2 holds a model's separate tables; "
                                      "without --model the default image needs version 1");
}

}  // namespace
