// Synthetic physics for the tools that stand in for a readout: a seeded
// random source whose numbers are the same on every run with the same seed,
// and the detector-like channel values blockgen puts into its item words.
//
// blockgen (event files) and sasctl fill (counts straight into a spectrum)
// both draw from here, so a spectrum filled either way has the same shape.
// The engine is std::mt19937_64, whose sequence the language fixes, and the
// transforms are written out here rather than taken from the library's
// distributions, whose results differ between library versions.
#pragma once

#include <cstdint>

// Channels of the synthetic ADC (12 bits).
constexpr int SYNTH_CHANNELS = 4096;

// Restarts the sequence; the same seed gives the same numbers.
void synth_seed(std::uint64_t seed);
// Uniform in [0, 1).
double synth_uniform();
// Normal with the given mean and standard deviation.
double synth_gauss(double mean, double sigma);
// One ADC value of a detector looking at a 60Co source: the 1173 and 1332
// keV lines over a falling background, at about 1 keV per channel with a
// gain that differs a little from item to item. Always 0 to SYNTH_CHANNELS - 1.
std::uint16_t synth_value(int item);
