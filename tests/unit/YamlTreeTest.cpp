#include <gtest/gtest.h>

#include <string>

#include "app/model/YamlTree.h"

namespace {

const std::string POINT = "- {name: a, address: 0, table: holding_registers, value: -1.5}";

// Texts whose plain lines are read directly, or must be left to yaml-cpp because of where
// they stand: each must give the tree that yaml-cpp alone gives.
TEST(YamlTreeTest, PlainLinesGiveYamlCppsTree) {
    const std::string cases[] = {
        "points:\n  " + POINT + "\n  " + POINT + "\n  " + POINT + "\nnext: 1\n",
        // Runs broken by indentation, a comment, CRLF endings and the end of the text.
        "a:\n  " + POINT + "\n  " + POINT + "\nb:\n    " + POINT + "\n    # note\n    " + POINT +
            "\r\n    " + POINT,
        "- {k: null, Null: v, n: NULL, m: -.5, p: +1, q: 1e-3}\n",
        // Values of several words, blanks before a ',' or '}', two blanks in a row.
        "- {b: sine min=228 max=232 period=60 , w: when=1 a=1 after=2; b=0}\n"
        "- {c: x  y, d: a - b, e: -1 x=-2 }\n",
        // Not sequence entries: lines of a literal block and of a quoted scalar.
        "a: |\n  " + POINT + "\n  " + POINT + "\nb: \"x\n  " + POINT + "\"\n",
        "- &p {k: v}\n" + POINT + "\n" + POINT + "\n- *p\n",
        "--- # first\n" + POINT + "\n...\n" + POINT + "\n",
    };
    for (const std::string& text : cases) {
        YamlTree quick;
        YamlTree plain;
        ASSERT_TRUE(quick.load(text)) << text;
        ASSERT_TRUE(plain.loadPlain(text)) << text;
        EXPECT_TRUE(quick.sameAs(plain)) << text;
    }
}

TEST(YamlTreeTest, MarksOfAPlainLineAfterALongRun) {
    std::string text = "points:\n";
    for (int i = 0; i < 50; ++i) text += "  " + POINT + "\n";
    text += "tail: {x: [1, 2]}\n";
    YamlTree tree;
    ASSERT_TRUE(tree.load(text));
    const YamlTree::Node& points = tree.value(tree.root(), 0);
    ASSERT_EQ(YamlTree::size(points), 50U);
    const YamlTree::Node& last = tree.item(points, 49);
    EXPECT_EQ(last.mark.line, 51);
    EXPECT_EQ(last.mark.column, 5);
    EXPECT_EQ(tree.value(last, 3).text, "-1.5");
    EXPECT_EQ(tree.value(last, 3).mark.column, 60);
    const YamlTree::Node& tail = tree.value(tree.root(), 1);
    EXPECT_EQ(tail.mark.line, 52);
    EXPECT_EQ(tree.item(tree.value(tail, 0), 1).mark.column, 15);
}

TEST(YamlTreeTest, ErrorsAreYamlCpps) {
    const std::string text = "a:\n  " + POINT + "\n  " + POINT + "\n b: [\n";
    YamlTree tree;
    try {
        (void)tree.load(text);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("line 4"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(tree.load("# only a comment\n"));
}

}  // namespace
