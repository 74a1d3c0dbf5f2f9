// Synthetic physics; see synthData.h.
#include "tools/blockgen/synthData.h"

#include <cmath>
#include <numbers>
#include <random>

namespace {

std::mt19937_64 engine{1};

constexpr double kLine1 = 1173.2;  // keV
constexpr double kLine2 = 1332.5;
constexpr double kSigma = 3.0;     // channels, before the gain

// A draw in [0, SYNTH_CHANNELS), redrawn when it falls outside.
template <typename Draw>
std::uint16_t channelOf(Draw draw) {
  for (;;) {
    const double x = std::floor(draw());
    if (x >= 0 && x < SYNTH_CHANNELS) return static_cast<std::uint16_t>(x);
  }
}

}  // namespace

void synth_seed(std::uint64_t seed) { engine.seed(seed); }

double synth_uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

double synth_gauss(double mean, double sigma) {
  // Box-Muller; 1 - u keeps the logarithm away from 0.
  const double u = 1.0 - synth_uniform();
  const double v = synth_uniform();
  return mean + sigma * std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
}

std::uint16_t synth_value(int item) {
  const double gain = 1.0 + 0.01 * (item % 8);
  const double pick = synth_uniform();
  if (pick < 0.3) {
    // Compton-like background, densest at low channels.
    return channelOf([] { const double u = synth_uniform(); return SYNTH_CHANNELS * u * u; });
  }
  const double line = pick < 0.65 ? kLine1 : kLine2;
  return channelOf([&] { return synth_gauss(line * gain, kSigma * gain) + 0.5; });
}
