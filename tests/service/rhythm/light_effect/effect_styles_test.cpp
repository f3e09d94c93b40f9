/*
 * Tests spectrum_to_colors, which turns a spectrum and a time into colours for a grid of LEDs in
 * one of several styles, and band_energies, which sums spectrum bins into six bands. The spectrum
 * and draw helpers put energy into three bins and draw one frame on a row-major map. The map is
 * prefilled with {9, 9, 9}, so a cell the style leaves unwritten would count as lit. The tests
 * cover each style's resting frame at silence, palette wrap, growth with energy, style 3's random
 * point, cells outside the list, and a table pinning every style's frame exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "service/rhythm/light_effect/effect_styles.h"

namespace {

using namespace korvelServe::service::rhythm;
using hid::LedIndexMap;
using hid::RgbColor;
using light_effect::band_energies;
using light_effect::spectrum_to_colors;

constexpr RgbColor kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kViolet{127, 0, 255}, kBlack{};

// Energy sums placed in one bin of each region: low (1..N/4-1), mid, high.
std::vector<std::complex<float>> spectrum(std::size_t n, float low, float mid = 0, float high = 0) {
    // For n = 5120 the three bins are 1, 1280 and 2560.
    std::vector<std::complex<float>> x(n);
    x[1] = {low, 0};
    x[n / 4] = {0, mid};
    x[n / 2] = {high, 0};
    return x;
}

// A read-only view of a drawn frame; lit counts the cells that are not black.
struct Frame {
    std::size_t rows, cols;
    std::vector<RgbColor> colors;
    RgbColor at(std::size_t r, std::size_t c) const { return colors[r * cols + c]; }
    std::size_t lit() const {
        return static_cast<std::size_t>(std::count_if(colors.begin(), colors.end(), [](RgbColor c) { return c != kBlack; }));
    }
    std::size_t lit_in_row(std::size_t r) const {
        std::size_t n = 0;
        for (std::size_t c = 0; c < cols; ++c) n += at(r, c) != kBlack;
        return n;
    }
};

// Row-major grid, so LED(r, c) is colour r * cols + c.
Frame draw(std::uint8_t style, const std::vector<std::complex<float>>& x, float t = 0, std::size_t rows = 6,
           std::size_t cols = 15, light_effect::RandomIndex random = light_effect::thread_random_index) {
    Frame frame{rows, cols, std::vector<RgbColor>(rows * cols, {9, 9, 9})};
    // The sample rate is 48000, and map order 2 is what makes LED (r, c) land on the colour
    // Frame::at reads.
    spectrum_to_colors(x, 48000, frame.colors, t, style, hid::build_led_index_map(rows, cols, 2), random);
    return frame;
}

TEST(EffectStyles, SilenceGivesEachStylesRestingFrame) {
    const auto silent = spectrum(5120, 0);
    // At rest, style 0 lights only the bottom row, red at the left running to violet at the right.
    const Frame columns = draw(0, silent);
    EXPECT_EQ(columns.lit(), 15u);
    EXPECT_EQ(columns.lit_in_row(5), 15u);
    EXPECT_EQ(columns.at(5, 0), kRed);
    EXPECT_EQ(columns.at(5, 14), kViolet);  // pick(14 / 15)

    const Frame bars = draw(1, silent);
    EXPECT_EQ(bars.lit(), 15u);
    EXPECT_EQ(bars.lit_in_row(5), 15u);

    // At silence, styles 2, 4, 5 and 6 overwrite every cell with black, clearing the prefill.
    for (std::uint8_t style : {2, 4, 5, 6}) EXPECT_EQ(draw(style, silent).lit(), 0u) << int(style);

    // The stub returns 4 when asked for a column below 15 and 2 for a row, so the single lit point
    // is (2, 4).
    const Frame point = draw(3, silent, 0, 6, 15, [](std::size_t, std::size_t high) { return high == 15 ? 4 : 2; });
    EXPECT_EQ(point.lit(), 1u);
    EXPECT_EQ(point.at(2, 4), kGreen);  // pick(0.5)

    // Style 7 lights three full columns, 6, 7 and 8, with red in the middle one: 3 x 6 = 18 LEDs.
    const Frame pulses = draw(7, silent);
    EXPECT_EQ(pulses.lit(), 18u);
    for (std::size_t r = 0; r < 6; ++r) {
        EXPECT_EQ(pulses.at(r, 7), kRed);
        EXPECT_NE(pulses.at(r, 6), kBlack);
        EXPECT_NE(pulses.at(r, 8), kBlack);
    }
}

// At T = 5.99 the hue is 0.4 + 0.599 = 0.999, still violet; at T = 6.0 it reaches 1.0 and wraps to
// red.
TEST(EffectStyles, PaletteWrapsAtWholeHues) {
    // Style 2 colours its centre LED (3, 6) with pick(0.4 + 0.1 T).
    EXPECT_EQ(draw(2, spectrum(5120, 12000), 5.99f).at(3, 6), kViolet);
    EXPECT_EQ(draw(2, spectrum(5120, 12000), 6.0f).at(3, 6), kRed);
}

// Low energy 24000 gives radius 6 around (3, 6). A cell is lit only when its distance is strictly
// below the radius, so (3, 11), at distance 5, is lit blue and (3, 12), at distance 6, stays dark.
TEST(EffectStyles, DiscGrowsWithLowEnergy) {
    const Frame full = draw(2, spectrum(5120, 24000));
    std::size_t expected = 0;
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 15; ++c) expected += std::hypot(c - 6, r - 3) < 6;
    }
    EXPECT_EQ(full.lit(), expected);
    EXPECT_EQ(full.at(3, 11), kBlue);  // pick(11 / 15)
    EXPECT_EQ(full.at(3, 12), kBlack);
    EXPECT_EQ(draw(2, spectrum(5120, 2500)).lit(), 5u);  // radius 1: the centre and its four neighbours
}

TEST(EffectStyles, BurstRadiusFollowsLowEnergyAroundTheDrawnPoint) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // Records each requested range and answers 10 for the columns of a 21-wide grid and 3
    // otherwise, which places the burst at row 3, column 10.
    auto random = [&](std::size_t low, std::size_t high) {
        ranges.emplace_back(low, high);
        return high == 21 ? std::size_t{10} : std::size_t{3};
    };
    const Frame burst = draw(3, spectrum(5120, 5000), 0, 6, 21, random);
    // Columns are drawn before rows, each over [0, size).
    EXPECT_EQ(ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 21}, {0, 6}}));
    // Cells with dx² + dy² ≤ 9 number 29: 7 in the centre row, 5 in each row one or two away, and
    // 1 in each row three away. Row 6 lies below the grid, leaving 28. Unlike the disc, the burst
    // includes cells at exactly the radius, such as (0, 10).
    EXPECT_EQ(burst.lit(), 28u);  // radius 3; the row below the grid is cut
    EXPECT_NE(burst.at(0, 10), kBlack);
    EXPECT_EQ(burst.at(0, 9), kBlack);
}

// Style 4 writes fifteen levels into the red channel of the first fifteen colours and blacks out
// the rest. A four-colour list still gets its first level, 2, in place.
TEST(EffectStyles, FifteenLevelsFollowTheBass) {
    std::vector<RgbColor> colors(75, {9, 9, 9});
    spectrum_to_colors(spectrum(8196, 10000), 48000, colors, 0, 4, hid::build_led_index_map(5, 15, 2));
    const std::uint8_t expected[15] = {2, 4, 5, 5, 3, 1, 1, 1, 1, 2, 4, 5, 5, 3, 1};
    for (std::size_t k = 0; k < 15; ++k) EXPECT_EQ(colors[k], (RgbColor{expected[k], 0, 0})) << k;
    for (std::size_t k = 15; k < 75; ++k) EXPECT_EQ(colors[k], kBlack);
    std::vector<RgbColor> short_list(4);
    spectrum_to_colors(spectrum(8196, 10000), 48000, short_list, 0, 4, hid::build_led_index_map(5, 15, 2));
    EXPECT_EQ(short_list[0], (RgbColor{2, 0, 0}));
}

// With a flat spectrum on six rows, the bars reach rows 4 and 5. On five rows they also start at
// row 4, which is the bottom row there, so only 15 LEDs light.
TEST(EffectStyles, LevelBarsStartAtTheFifthRowOfAFiveRowKeyboard) {
    std::vector<std::complex<float>> flat(5120, {1, 0});
    const Frame six = draw(1, flat, 0, 6, 15);
    EXPECT_EQ(six.lit_in_row(5), 15u);
    EXPECT_EQ(six.lit_in_row(4), 15u);
    EXPECT_EQ(six.lit_in_row(3), 0u);
    const Frame five = draw(1, flat, 0, 5, 15);
    EXPECT_EQ(five.lit_in_row(4), 15u);
    EXPECT_EQ(five.lit(), 15u);
}

TEST(EffectStyles, LoudStylesLightMoreThanTheirRestingFrame) {
    const auto loud = spectrum(5120, 20000, 8000, 10000);
    for (std::uint8_t style : {0, 5, 6}) {
        const Frame frame = draw(style, loud, 1.3f);
        EXPECT_GT(frame.lit(), 15u) << int(style);
        EXPECT_EQ(frame.colors.size(), 90u);
    }
    // Style 0 keeps its bottom row full under loud input.
    EXPECT_EQ(draw(0, loud, 1.3f).lit_in_row(5), 15u);
    // Style 9 produces exactly style 0's frame.
    EXPECT_EQ(draw(9, loud, 1.3f).colors, draw(0, loud, 1.3f).colors);
}

// The ragged map has index 500, past the four-colour list, and a one-cell second row, and every
// style must skip such cells. Index 2 is in no cell, yet the final call with an empty map leaves
// all four colours black.
TEST(EffectStyles, CellsOutsideTheListOrARowAreSkipped) {
    LedIndexMap ragged{{0, 1, 500}, {3}};
    std::vector<RgbColor> colors(4, {9, 9, 9});
    for (std::uint8_t style = 0; style < 8; ++style) {
        spectrum_to_colors(spectrum(5120, 20000), 48000, colors, 0.5f, style, ragged);
    }
    spectrum_to_colors(spectrum(5120, 0), 48000, colors, 0, 2, {});
    EXPECT_EQ(colors, std::vector<RgbColor>(4));
}

// Every bin has magnitude 1, so each band's value is log10 of its bin count. At 48 kHz on 5120
// bins, the six bands hold 15, 35, 86, 206, 684 and 2390 bins.
TEST(BandEnergies, SumsBinsOfFixedWidthBands) {
    const std::vector<std::complex<float>> flat(5120, {0, 1});
    const auto at48k = band_energies(flat, 48000);
    const float bins48k[6] = {15, 35, 86, 206, 684, 2390};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(at48k[i], std::log10(bins48k[i]), 1e-4) << i;
    const auto at44k = band_energies(flat, 44100);
    // At 44.1 kHz the top band spans bins 1114 to 3715 inclusive, which is 2602 bins.
    EXPECT_NEAR(at44k[5], std::log10(3715.0f - 1114.0f + 1.0f), 1e-4);
    // A 1000-bin spectrum cuts band 4 to 659 bins and leaves band 5 empty, which yields 0.
    const auto short_spectrum = band_energies(std::vector<std::complex<float>>(1000, {1, 0}), 48000);
    EXPECT_NEAR(short_spectrum[4], std::log10(659.0f), 1e-4);
    EXPECT_EQ(short_spectrum[5], 0.0f);
    // A silent spectrum gives 0 in every band rather than the log of zero.
    for (float band : band_energies(std::vector<std::complex<float>>(5120), 48000)) EXPECT_EQ(band, 0.0f);
}

// Each style's formulas, pinned frame by frame: energies placed in one bin of each region of
// a 16-point spectrum, a 6 x 8 grid. A frame is its rows from the top, one letter a key: the
// palette's red, orange, yellow, green, cyan, blue and violet as ROYGCBV, black as '.'. Style
// 4 writes fifteen levels instead, one digit each.
TEST(EffectStyles, EveryStyleDrawsItsFormulas) {
    struct Case {
        std::uint8_t style;
        float low, mid, high, time;
        const char* frame;
    };
    const Case cases[] = {
        {0, 3000, 4000, 2000, 1.25f, "......../......../Y.....B./Y...CCBB/YYGGCCCB/OYYGGCCB"},
        {0, 6000, 0, 0, 0.4f, "YY....../OY.....B/OO....CC/OOY..GGC/ROOYYGGC/RROOYYGG"},
        {2, 12000, 0, 0, 2.5f, ".YYGGCCB/.YYGGCCB/.YYGGCCB/.YYGGCCB/.YYGGCCB/.YYGGCCB"},
        {2, 6000, 0, 0, 0.0f, "......../....OYYG/....OYYG/....OYYG/....OYYG/....OYYG"},
        {5, 3000, 4000, 5000, 0.9f, "......../......../......../......../...GC.../.GGGCC.."},
        {5, 6000, 9000, 0, 2.2f, "......../......../....O.../...OOO../R.OOOO../RROOOOOY"},
        {6, 2000, 3000, 4000, 1.25f, ".G....../.Y....../.Y....../OYG...../OYY..BBV/OYYGCCBV"},
        {6, 4000, 0, 10000, 0.6f, "OY....../OY....../OO..CC../OOY.GCBB/ROYYGCBB/ROYYGCCB"},
        {7, 2500, 0, 0, 0.35f, ".BVRROY./.BVRROY./.BVRROY./.BVRROY./.BVRROY./.BVRROY."},
        {7, 5000, 0, 0, 1.7f, "BVRORYGC/BVRORYGC/BVRORYGC/BVRORYGC/BVRORYGC/BVRORYGC"},
        {4, 10000, 4000, 0, 1.3f, "554211124553211"},
        {4, 5000, 16000, 0, 0.8f, "332111112332111"},
    };
    constexpr RgbColor kPalette[] = {{255, 0, 0}, {255, 127, 0}, {255, 255, 0}, {0, 255, 0},
                                     {0, 255, 255}, {0, 0, 255}, {127, 0, 255}};
    constexpr std::size_t kRows = 6, kCols = 8;
    // An identity row-major map over the 6 x 8 grid, so cell (r, c) is colour r x 8 + c.
    LedIndexMap map(kRows, std::vector<std::size_t>(kCols));
    for (std::size_t r = 0; r < kRows; ++r)
        for (std::size_t c = 0; c < kCols; ++c) map[r][c] = r * kCols + c;
    for (const Case& k : cases) {
        std::vector<RgbColor> colors(kRows * kCols, kBlue);
        const auto x = spectrum(16, k.low, k.mid, k.high);
        // The stub always returns the low end of its range, which makes every frame deterministic.
        spectrum_to_colors(x, 48000, colors, k.time, k.style, map, [](std::size_t low, std::size_t) { return low; });
        std::string drawn;
        if (k.style == 4) {
            // Style 4 levels are read from the red channel, one digit per LED.
            for (std::size_t i = 0; i < 15; ++i) drawn += static_cast<char>('0' + colors[i].r);
        } else {
            for (std::size_t r = 0; r < kRows; ++r) {
                if (r > 0) drawn += '/';
                for (std::size_t c = 0; c < kCols; ++c) {
                    const RgbColor colour = colors[r * kCols + c];
                    const auto at = std::find(std::begin(kPalette), std::end(kPalette), colour);
                    // A '?' flags a colour that is neither black nor in the palette.
                    drawn += colour == kBlack ? '.' : at == std::end(kPalette) ? '?' : "ROYGCBV"[at - std::begin(kPalette)];
                }
            }
        }
        EXPECT_EQ(drawn, k.frame) << "style " << int(k.style) << " low " << k.low << " mid " << k.mid << " high "
                                  << k.high << " at " << k.time;
    }
}

}  // namespace
