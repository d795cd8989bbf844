/*
 * Checks the text form of point behaviours and reactions: parsing text into PointMotion and
 * PointReaction records, formatting records back into text, and the faults reported for bad text.
 * Each good case parses, compares the fields with an expected record, formats the record into its
 * canonical text, then parses that text again and expects the same fields, so format and parse
 * must stay inverse. Each bad case checks the fault message, checks that the fault's mark is AT
 * shifted by the 1-based column of the offending word, and checks that the output was left as it
 * was. Marks are kept out of the field comparison and tested on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "app/model/MotionText.h"

namespace {

// The record's fields, marks aside.
auto fieldsOf(const PointMotion& m) {
    // std::tie makes a tuple of references, so a single EXPECT_EQ compares every listed field
    // through the tuple's operator==. mark and sourceMark are left out so that expected records
    // need no positions. A field added to PointMotion but not listed here is never compared by
    // these tests.
    return std::tie(m.kind, m.low, m.high, m.period, m.phase, m.duty, m.start, m.step, m.wrap,
                    m.lag, m.rate, m.scale, m.offset, m.triangle, m.perRead, m.sinceStart,
                    m.sinceUnix, m.source);
}

// The same comparison for reactions; the reaction's mark is again left out and checked separately.
auto fieldsOf(const PointReaction& r) {
    return std::tie(r.onlyWhen, r.when, r.target, r.value, r.delay);
}

// A behaviour text starting at column 10 of line 3.
constexpr TextMark AT = {3, 10};

// The formatted column is the canonical text. Parameters follow a fixed order per kind, whatever
// order they were written in, and values equal to a default are dropped (shape=sawtooth, duty=0.5,
// since=start on a ramp, since=unix on a clock). Numbers are printed in the shortest form, so 1e3
// becomes 1000 and 0.0000002778 becomes 2.778e-07.
TEST(MotionTextTest, BehavioursAndTheirRecords) {
    using K = MotionKind;
    // The designated initializers leave every unnamed field at PointMotion's default, so each
    // expected record names only what its text sets. For example, the ramp with since=start keeps
    // sinceStart false.
    const struct {
        const char* text;
        PointMotion motion;
        const char* formatted;
    } cases[] = {
        {"ramp from=0 to=100 period=10",
         {.kind = K::RAMP, .low = 0, .high = 100, .period = 10},
         "ramp from=0 to=100 period=10"},
        {"  ramp period=0.5 to=-1 from=1e3 shape=triangle ",
         {.kind = K::RAMP, .low = 1000, .high = -1, .period = 0.5, .triangle = true},
         "ramp from=1000 to=-1 period=0.5 shape=triangle"},
        {"ramp from=0 to=1 period=315576000 shape=sawtooth",
         {.kind = K::RAMP, .low = 0, .high = 1, .period = 315576000},
         "ramp from=0 to=1 period=315576000"},
        {"sine min=228 max=232 period=60 phase=0.25",
         {.kind = K::SINE, .low = 228, .high = 232, .period = 60, .phase = 0.25},
         "sine min=228 max=232 period=60 phase=0.25"},
        {"square\tlow=0 high=1 period=2 duty=0",
         {.kind = K::SQUARE, .low = 0, .high = 1, .period = 2, .duty = 0},
         "square low=0 high=1 period=2 duty=0"},
        {"square low=5 high=1 period=2 duty=0.5",
         {.kind = K::SQUARE, .low = 5, .high = 1, .period = 2},
         "square low=5 high=1 period=2"},
        {"clock", {.kind = K::CLOCK}, "clock"},
        {"clock since=unix", {.kind = K::CLOCK}, "clock"},
        {"clock since=start", {.kind = K::CLOCK, .sinceStart = true}, "clock since=start"},
        {"square low=0 high=1 period=86400 since=unix",
         {.kind = K::SQUARE, .low = 0, .high = 1, .period = 86400, .sinceUnix = true},
         "square low=0 high=1 period=86400 since=unix"},
        {"ramp from=0 to=1 period=1 since=start",
         {.kind = K::RAMP, .high = 1, .period = 1},
         "ramp from=0 to=1 period=1"},
        {"uniform min=49.9 max=50.1 period=1",
         {.kind = K::UNIFORM, .low = 49.9, .high = 50.1, .period = 1},
         "uniform min=49.9 max=50.1 period=1"},
        {"walk start=225 min=225 max=235 step=0.5 period=1",
         {.kind = K::RANDOM_WALK, .low = 225, .high = 235, .period = 1, .start = 225, .step = 0.5},
         "walk start=225 min=225 max=235 step=0.5 period=1"},
        {"counter step=1 period=1",
         {.kind = K::COUNTER, .period = 1, .step = 1},
         "counter step=1 period=1"},
        {"counter per=read step=2 wrap=1000",
         {.kind = K::COUNTER, .step = 2, .wrap = 1000, .perRead = true},
         "counter step=2 per=read wrap=1000"},
        {"integral of=power scale=0.0000002778",
         {.kind = K::INTEGRAL, .scale = 0.0000002778, .source = "power"},
         "integral of=power scale=2.778e-07"},
        {"follow of=speed_setpoint lag=2",
         {.kind = K::FOLLOW, .lag = 2, .source = "speed_setpoint"},
         "follow of=speed_setpoint lag=2"},
        {"follow rate=100 of=a.b-c",
         {.kind = K::FOLLOW, .rate = 100, .source = "a.b-c"},
         "follow of=a.b-c rate=100"},
        {"copy of=temperature scale=1.8 offset=32",
         {.kind = K::COPY, .scale = 1.8, .offset = 32, .source = "temperature"},
         "copy of=temperature scale=1.8 offset=32"},
    };
    // Parse, compare, format, compare the text, then parse the formatted text again. The last step
    // catches any output the parser would read differently.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PointMotion motion;
        MotionText::Fault fault;
        // ASSERT ends this case on a failed parse, so the comparisons below never run on a
        // half-filled record; fault.what is printed with the failure.
        ASSERT_TRUE(MotionText::parseMotion(c.text, AT, motion, fault)) << fault.what;
        EXPECT_EQ(fieldsOf(motion), fieldsOf(c.motion));
        // The mark's column equals AT's column even for "  ramp ..." with leading blanks. Bad text
        // starting with blanks, by contrast, reports the fault at the kind's own column, as "
        // sine" does at column 3 in the next test.
        EXPECT_EQ(motion.mark.column, AT.column);
        const std::string formatted = MotionText::format(motion);
        EXPECT_EQ(formatted, c.formatted);
        PointMotion again;
        // A second parse of the canonical text must give the same fields, so formatting never
        // drops something the parser keeps.
        ASSERT_TRUE(MotionText::parseMotion(formatted, AT, again, fault)) << fault.what;
        EXPECT_EQ(fieldsOf(again), fieldsOf(motion));
    }
    PointMotion copy;
    MotionText::Fault fault;
    ASSERT_TRUE(MotionText::parseMotion("copy scale=2 of=t", AT, copy, fault));
    EXPECT_EQ(copy.sourceMark.line, 3);
    EXPECT_EQ(copy.sourceMark.column, 10 + 13);
}

// Each fault names the offending word and its 1-based column within the text. Faults about the
// whole behaviour point at the kind, such as a missing kind, a missing parameter or "not both".
// Those that name a value point at the name=value word, not at the value itself.
TEST(MotionTextTest, BadBehavioursNameTheWordAndItsColumn) {
    const struct {
        const char* text;
        const char* what;
        int column;  // from 1 within the text
    } cases[] = {
        {"", "behaviour needs a kind", 1},
        {"   ", "behaviour needs a kind", 1},
        {"spiral period=1", "unknown behaviour \"spiral\"", 1},
        {"Ramp from=0 to=1 period=1", "unknown behaviour \"Ramp\"", 1},
        {"ramp from=0 to=1 period", "\"period\" is not name=value", 18},
        {"ramp =0 to=1 period=1", "\"=0\" is not name=value", 6},
        {"ramp from=0 to=1 period=1 colour=red", "unknown parameter \"colour\" for \"ramp\"", 27},
        {"ramp from=0 to=1 from=2 period=1", "parameter \"from\" given twice", 18},
        {"ramp from=0 period=1", "ramp needs to=", 1},
        {"  sine min=0 max=1", "sine needs period=", 3},
        {"ramp from=0 to=1 period=0",
         "period \"0\" is not a time in seconds above 0 and up to 10 years", 18},
        {"ramp from=0 to=1 period=-1",
         "period \"-1\" is not a time in seconds above 0 and up to 10 years", 18},
        {"ramp from=0 to=1 period=315576001",
         "period \"315576001\" is not a time in seconds above 0 and up to 10 years", 18},
        {"ramp from=0 to=1 period=inf", "period \"inf\" is not a number", 18},
        {"ramp from=0x10 to=1 period=1", "from \"0x10\" is not a number", 6},
        {"ramp from= to=1 period=1", "from \"\" is not a number", 6},
        {"ramp from=0 to=1 period=1 shape=round", "shape \"round\" is not sawtooth or triangle",
         27},
        {"sine min=1 max=1 period=1", "max \"1\" is not above min", 12},
        {"sine min=0 max=1 period=1 phase=1.5", "phase \"1.5\" is not 0-1", 27},
        {"square low=0 high=1 period=1 duty=-0.1", "duty \"-0.1\" is not 0-1", 30},
        {"clock since=boot", "since \"boot\" is not unix or start", 7},
        {"uniform max=1 min=2 period=1", "max \"1\" is not above min", 9},
        {"walk start=236 min=225 max=235 step=1 period=1",
         "start \"236\" is not within min and max", 6},
        {"walk start=230 min=225 max=235 step=0 period=1", "step \"0\" is not a number above 0",
         32},
        {"counter step=1", "counter needs period= or per=read", 1},
        {"counter step=1 period=1 per=read", "counter takes period= or per=read, not both", 25},
        {"counter step=1 per=write", "per \"write\" is not read", 16},
        {"counter step=1 period=1 wrap=0", "wrap \"0\" is not a number above 0", 25},
        {"integral scale=2", "integral needs of=", 1},
        {"integral of=power scale=0", "scale \"0\" is not a number other than 0", 19},
        {"follow of=a", "follow needs lag= or rate=", 1},
        {"follow of=a rate=1 lag=1", "follow takes lag= or rate=, not both", 20},
        {"follow of=a rate=0", "rate \"0\" is not a number above 0", 13},
        {"copy of=a,b", "of \"a,b\" is not a point name of letters, digits and _.-", 6},
        {"copy of=", "of \"\" is not a point name of letters, digits and _.-", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PointMotion motion;
        // 42 is a sentinel. A failing parse must not write into the record at all, even after it
        // has read earlier parameters successfully.
        motion.low = 42;
        MotionText::Fault fault;
        ASSERT_FALSE(MotionText::parseMotion(c.text, AT, motion, fault));
        EXPECT_EQ(fault.what, c.what);
        EXPECT_EQ(fault.mark.line, AT.line);
        EXPECT_EQ(fault.mark.column, AT.column + c.column - 1);
        EXPECT_EQ(motion.low, 42);  // untouched
    }
}

// A reaction text is a list separated by ';'. Each reaction may start with when=N, then has one
// target=value word, then may end with after=seconds. Roles go by position, so points named "when"
// and "after" can still be targets. Formatting drops after=0 and writes each separator as "; ".
TEST(MotionTextTest, ReactionsAndTheirRecords) {
    const struct {
        const char* text;
        std::vector<PointReaction> reactions;
        const char* formatted;
    } cases[] = {
        {"when=1 running=1 after=2; fault=0",
         {{.onlyWhen = true, .when = 1, .target = "running", .value = 1, .delay = 2},
          {.target = "fault", .value = 0}},
         "when=1 running=1 after=2; fault=0"},
        {"total=0 after=0", {{.target = "total", .value = 0}}, "total=0"},
        {"  a.b-c=-1.5 after=0.25 ;when=0 x=3",
         {{.target = "a.b-c", .value = -1.5, .delay = 0.25},
          {.onlyWhen = true, .when = 0, .target = "x", .value = 3}},
         "a.b-c=-1.5 after=0.25; when=0 x=3"},
        // By position, points named "when" and "after" are targets.
        {"when=1", {{.target = "when", .value = 1}}, "when=1"},
        {"when=1 after=2",
         {{.onlyWhen = true, .when = 1, .target = "after", .value = 2}},
         "when=1 after=2"},
        {"after=5 after=1", {{.target = "after", .value = 5, .delay = 1}}, "after=5 after=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<PointReaction> reactions;
        MotionText::Fault fault;
        ASSERT_TRUE(MotionText::parseReactions(c.text, AT, reactions, fault)) << fault.what;
        // ASSERT rather than EXPECT on the sizes, so that the index loop below never reads past
        // the end of c.reactions.
        ASSERT_EQ(reactions.size(), c.reactions.size());
        for (std::size_t i = 0; i < reactions.size(); ++i)
            EXPECT_EQ(fieldsOf(reactions[i]), fieldsOf(c.reactions[i]));
        const std::string formatted = MotionText::format(reactions);
        EXPECT_EQ(formatted, c.formatted);
        std::vector<PointReaction> again;
        ASSERT_TRUE(MotionText::parseReactions(formatted, AT, again, fault)) << fault.what;
        ASSERT_EQ(again.size(), reactions.size());
        for (std::size_t i = 0; i < again.size(); ++i)
            EXPECT_EQ(fieldsOf(again[i]), fieldsOf(reactions[i]));
    }
    // Each reaction's mark points at its target word, not at when=. In "when=1 run=1; b=2", run
    // starts at column 8 and b at column 15, which gives 10 + 7 and 10 + 14.
    std::vector<PointReaction> reactions;
    MotionText::Fault fault;
    ASSERT_TRUE(MotionText::parseReactions("when=1 run=1; b=2", AT, reactions, fault));
    EXPECT_EQ(reactions[0].mark.column, 10 + 7);
    EXPECT_EQ(reactions[1].mark.column, 10 + 14);
}

// An empty piece is reported at the start of that piece. In "a=1; ;b=2" that is column 5, the
// blank after the first ';', and in "a=1;" it is column 5, just past the ';'. A second target in
// one reaction is reported at that target's word.
TEST(MotionTextTest, BadReactionsNameTheWordAndItsColumn) {
    const struct {
        const char* text;
        const char* what;
        int column;
    } cases[] = {
        {"", "no reaction before ';' or the end", 1},
        {"a=1;", "no reaction before ';' or the end", 5},
        {"a=1; ;b=2", "no reaction before ';' or the end", 5},
        {"a=1 b=2", "a second target \"b=2\" (reactions are separated by ';')", 5},
        {"when=1 a=1 b=2 after=1", "a second target \"b=2\" (reactions are separated by ';')", 12},
        {"a=1; run", "\"run\" is not name=value", 6},
        {"when=on a=1", "when \"on\" is not a number", 1},
        {"a=1 after=-1", "after \"-1\" is not a time in seconds from 0 up to 10 years", 5},
        {"a=1 after=4e8", "after \"4e8\" is not a time in seconds from 0 up to 10 years", 5},
        {"a=high", "a \"high\" is not a number", 1},
        {"b; c=1", "\"b\" is not name=value", 1},
        {"x/y=1", "\"x/y\" is not a point name of letters, digits and _.-", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The vector starts with one element. A failed parse must leave it at that size, neither
        // appending partial reactions nor clearing it.
        std::vector<PointReaction> reactions(1);
        MotionText::Fault fault;
        ASSERT_FALSE(MotionText::parseReactions(c.text, AT, reactions, fault));
        EXPECT_EQ(fault.what, c.what);
        EXPECT_EQ(fault.mark.column, AT.column + c.column - 1);
        EXPECT_EQ(reactions.size(), 1U);
    }
}

}  // namespace
