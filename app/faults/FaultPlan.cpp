/*
 * Carries out the fault plan: decide() walks the rules in order, fires() checks whether a rule
 * fits the request by unit, function code and references and then whether its selector picks it,
 * and the first rule that fires supplies the action and, when a reply is sent, a delay drawn from
 * its own range or the global one. Probabilities, delays and junk bytes all draw from the one
 * ReplayableRandom, so the order of draws is part of what a replay repeats. rules and states are
 * parallel vectors that addRule and removeRule keep at the same length and order.
 */
#include "app/faults/FaultPlan.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/RequestSpan.h"

namespace {

// Advances state by a fixed step and returns a mix of the new state; used to fill the generator's
// four words and to spread the clock-based seed.
std::uint64_t splitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The references of one part of a request: 1-based, and at least the start's even when the
// quantity is 0 (such a request still names a place).
FaultRange referencesOf(const RequestSpan::Range& part) {
    // The wire start is 0-based, so adding 1 gives the log's numbering: start 99 with quantity 10
    // gives 100..109, and with quantity 0 gives 100..100.
    const unsigned start = part.start + 1U;
    const unsigned quantity = std::max<unsigned>(part.quantity, 1U);
    return {start, start + quantity - 1};
}

}  // namespace

ReplayableRandom::ReplayableRandom(std::uint64_t seed) {
    // seed is advanced in place, so each of the four words takes the next output.
    for (std::uint64_t& word : state) word = splitMix64(seed);
}

std::uint64_t ReplayableRandom::next() {
    // The output is taken from state[1] before the state is stepped, and t is saved first because
    // state[1] is changed below.
    const std::uint64_t result = std::rotl(state[1] * 5, 7) * 9;
    const std::uint64_t t = state[1] << 17;
    state[2] ^= state[0];
    state[3] ^= state[1];
    state[1] ^= state[2];
    state[0] ^= state[3];
    state[2] ^= t;
    state[3] = std::rotl(state[3], 45);
    return result;
}

std::uint32_t ReplayableRandom::pick(const FaultRange& range) {
    // Returning first without a draw means a fixed delay such as 200 uses no random number and
    // does not shift any later draw.
    if (range.first >= range.last) return range.first;
    // The spans are at most 100001 wide: the modulo's bias is below 1e-14.
    const std::uint64_t span = std::uint64_t{range.last} - range.first + 1;
    // E.g. 200..400: span is 201, and the result is 200 plus next() modulo 201.
    return range.first + static_cast<std::uint32_t>(next() % span);
}

bool ReplayableRandom::chance(double probability) {
    // 53 random bits as a double in [0, 1): exact, so 1 always fires and 0 never does.
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
}

// Each rule starts with a default RuleState, enabled with zero counts; the generator is seeded
// only here, so its sequence starts over only with a new FaultPlan.
FaultPlan::FaultPlan(const FaultSettings& settings)
    : rules(settings.rules),
      states(settings.rules.size()),
      delayMs(settings.delayMs),
      random(settings.seed) {}

// touched is shared by all the rules, so the request's references are decoded at most once, and
// only when a ref= rule gets that far.
FaultAction FaultPlan::decide(int unit, const std::uint8_t pdu[], std::size_t length) {
    FaultAction action;
    Touched touched;
    for (std::size_t index = 0; index < rules.size(); ++index) {
        if (!fires(index, unit, pdu, length, touched)) continue;
        const FaultRule& rule = rules[index];
        action.kind = rule.kind;
        action.value = rule.value;
        action.rule = static_cast<std::int32_t>(index);
        // fitted is counted in fires() before the selector runs, so fired never exceeds fitted.
        ++states[index].fired;
        // copyFiredText cuts the text at MAX_SHOWN_TEXT, so a longer rule text is shown cut.
        if (changesAllowed) copyFiredText(rule.text);
        // Nothing is sent after a lost request or reply or a close: nothing to hold.
        if (rule.sendsReply()) action.delayMs = random.pick(rule.ownDelay ? rule.delayMs : delayMs);
        return action;
    }
    // A request that no rule fires on still gets a delay from the --delay range, drawn after any
    // probability draws the rules made.
    action.delayMs = random.pick(delayMs);
    return action;
}

bool FaultPlan::fires(std::size_t index, int unit, const std::uint8_t pdu[], std::size_t length,
                      Touched& touched) {
    const FaultRule& rule = rules[index];
    // A disabled rule neither fits nor counts, so its every=N and first=N counts pause while it is
    // off.
    if (!states[index].enabled) return false;
    // length 0 returns before pdu[0] is read, and a negative unit never matches.
    if (length == 0 || unit < 0 || !rule.units.contains(static_cast<std::uint32_t>(unit)) ||
        !rule.functions.contains(pdu[0]))
        return false;
    if (!rule.anyReference) {
        // count -1 means not decoded yet; afterwards it is 0..2, and with 0 (a request that names
        // no references) none_of is true, so the rule does not fit.
        if (touched.count < 0) touched.count = requestReferences(pdu, length, touched.ranges);
        if (std::none_of(touched.ranges, touched.ranges + touched.count,
                         [&](const FaultRange& range) { return rule.references.overlaps(range); }))
            return false;
    }
    // E.g. every=3 fires when fitted reaches 3, 6, 9 and so on; first=2 fires at 1 and 2 and never
    // again. parse() never returns a count of 0, so the modulo has a nonzero divisor.
    const std::uint64_t count = ++states[index].fitted;
    switch (rule.selector) {
        case FaultRule::Selector::EVERY_REQUEST:
            return true;
        case FaultRule::Selector::EVERY_NTH:
            return count % rule.count == 0;
        case FaultRule::Selector::FIRST_N:
            return count <= rule.count;
        case FaultRule::Selector::PROBABILITY:
            // A draw is made only for requests that fit, so the mix of requests and the rules
            // tried before this one both shape the sequence.
            return random.chance(rule.probability);
    }
    return false;
}

int FaultPlan::requestReferences(const std::uint8_t pdu[], std::size_t length,
                                 FaultRange ranges[2]) {
    // The read part is listed before the write part, so FC 23 gives its read range first and its
    // write range second.
    const RequestSpan span = RequestSpan::decode(pdu, length);
    int count = 0;
    for (const RequestSpan::Range* part : {&span.read, &span.write})
        if (part->named) ranges[count++] = referencesOf(*part);
    return count;
}

void FaultPlan::fillJunk(std::uint8_t bytes[], std::size_t length) {
    // Each 64-bit draw gives up to 8 bytes, lowest byte first: length 10 takes two draws and uses
    // 2 bytes of the second.
    std::size_t filled = 0;
    while (filled < length) {
        std::uint64_t word = random.next();
        for (int i = 0; i < 8 && filled < length; ++i, word >>= 8)
            bytes[filled++] = static_cast<std::uint8_t>(word);
    }
}

void FaultPlan::allowChanges() {
    // Reserving MAX_RULES, or more when more rules were given, means later inserts never
    // reallocate, so decide() never meets moved rules. states gets the same capacity for the same
    // reason.
    changesAllowed = true;
    rules.reserve(std::max(MAX_RULES, rules.size()));
    states.reserve(rules.capacity());
}

std::string FaultPlan::addRule(FaultRule rule, std::size_t index) {
    // Past the reserve a vector would move its rules.
    if (rules.size() >= rules.capacity())
        return "at most " + std::to_string(rules.capacity()) + " rules can be in force";
    // An index past the end is clamped, so any large index appends.
    index = std::min(index, rules.size());
    const auto at = static_cast<std::ptrdiff_t>(index);
    rules.insert(rules.begin() + at, std::move(rule));
    // The state goes in at the same position so that it stays paired with its rule.
    states.insert(states.begin() + at, RuleState{});
    return {};
}

bool FaultPlan::removeRule(std::size_t index) {
    if (index >= rules.size()) return false;
    const auto at = static_cast<std::ptrdiff_t>(index);
    // Rules after index move down one, so any index a caller held for them shifts.
    rules.erase(rules.begin() + at);
    states.erase(states.begin() + at);
    return true;
}

bool FaultPlan::enableRule(std::size_t index, bool enabled) {
    if (index >= states.size()) return false;
    states[index].enabled = enabled;
    return true;
}

void FaultPlan::copyFiredText(const std::string& text) {
    // firedText has one byte beyond MAX_SHOWN_TEXT for the terminator.
    const std::size_t length = std::min(text.size(), MAX_SHOWN_TEXT);
    std::memcpy(firedText, text.data(), length);
    firedText[length] = '\0';
}

const char* FaultPlan::ruleText(std::int32_t rule) const {
    // After allowChanges() any non-negative index yields the last copied text, whatever its value,
    // because the rule at that index may since have moved or been removed; a negative rule means
    // none fired.
    if (changesAllowed) return rule >= 0 ? firedText : "";
    if (rule < 0 || static_cast<std::size_t>(rule) >= rules.size()) return "";
    return rules[static_cast<std::size_t>(rule)].text.c_str();
}

std::uint64_t FaultPlan::chooseSeed() {
    std::uint64_t seed = 0;
    // With GRND_NONBLOCK, getrandom fails instead of waiting when the pool is not ready, and a
    // short read is treated as a failure.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        // No entropy yet (early boot): the clock and the process id differ from run to run.
        timespec now{};
        (void)clock_gettime(CLOCK_REALTIME, &now);
        // Two runs started in the same nanosecond still differ by their process ids.
        seed = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
               static_cast<std::uint64_t>(now.tv_nsec) + static_cast<std::uint64_t>(getpid());
        seed = splitMix64(seed);
    }
    // Short enough to read off a CI log and type back in; the generator spreads it anyway.
    return seed & 0xFFFFFFFFULL;
}

std::string FaultPlan::unsupportedOn(const FaultRule& rule, SimulatorProtocol protocol) {
    // A rule has one action, so at most one of these needs applies, and the first unmet one is the
    // phrase returned.
    const TransportTraits& transport = transportTraits(protocol);
    const char* name = transport.displayName;
    if (rule.needsChecksum() && transport.checksum == Checksum::NONE)
        return std::string("bad-checksum needs a CRC or LRC, and ") + name + " has none";
    if (rule.needsTransactionId() && !transport.hasMbapHeader())
        return std::string("other-tid needs a transaction id, and ") + name + " has none";
    if (rule.needsConnection() && transport.carrier != Carrier::CONNECTION)
        return std::string("close needs a connection, and ") + name + " has none";
    return {};
}
