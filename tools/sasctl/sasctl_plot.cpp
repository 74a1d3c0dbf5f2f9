// Drawing a spectrum: a text bar chart for the terminal and, when the tool
// is built with libpng, a PNG picture. Both rebin the channels to the
// columns available, summing the counts of the channels of each column.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#ifdef SASCTL_PNG
#include <png.h>
#endif

#include "tools/cli/cli.h"
#include "tools/sasctl/sasctl.h"

namespace {

// The text chart spends this many columns, plus one for the '|', on the axis label, so the bars of
// an 80-column terminal get 80 - 10 - 1 = 69 bins.
constexpr int LABEL_WIDTH = 10;  // y-axis label column, before the '|'
constexpr int DEFAULT_COLUMNS = 80;
constexpr int DEFAULT_ROWS = 20;

// Asks the terminal behind stdout for its width; when stdout is piped or reports 0 columns,
// COLUMNS is used, and 80 when that is unset or not positive.
int terminal_columns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  int from_env = columns ? std::atoi(columns) : 0;
  return from_env > 0 ? from_env : DEFAULT_COLUMNS;
}

// Scale of the bar heights: counts, or log10(1 + counts).
double scaled(std::uint64_t value, bool log) {
  return log ? std::log10(1.0 + static_cast<double>(value)) : static_cast<double>(value);
}

// Inverse of scaled, turning a bar height back into a count for an axis label; on log scale a
// height of 2 is 10^2 - 1 = 99 counts.
double unscaled(double value, bool log) { return log ? std::pow(10.0, value) - 1.0 : value; }

// Bar height in units of 1/levels of the top; any non-zero bin shows.
int bar_height(std::uint64_t value, double top, int levels, bool log) {
  if (value == 0 || top <= 0) return 0;
  int height = static_cast<int>(std::ceil(scaled(value, log) / top * levels));
  return std::clamp(height, 1, levels);
}

std::string count_label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// A line of blanks only becomes empty, because find_last_not_of then returns npos.
void rtrim(std::string& line) {
  std::size_t end = line.find_last_not_of(' ');
  line.erase(end == std::string::npos ? 0 : end + 1);
}

// Channel numbers under the axis: first at the left, last at the right and
// the middle one between when there is room.
std::string channel_labels(const SasctlPlot& plot, std::size_t channels, std::size_t bins) {
  std::string line(bins, ' ');
  auto place = [&line](std::size_t at, const std::string& text) {
    std::size_t end = at + text.size();
    if (end > line.size()) return false;
    for (std::size_t i = at > 0 ? at - 1 : at; i < std::min(end + 1, line.size()); i++)
      if (line[i] != ' ') return false;
    line.replace(at, text.size(), text);
    return true;
  };
  std::string first = std::to_string(plot.first);
  std::string last = std::to_string(plot.first + static_cast<long long>(channels) - 1);
  line.replace(0, std::min(first.size(), line.size()), first.substr(0, line.size()));
  if (bins > first.size() + last.size()) place(bins - last.size(), last);
  std::size_t middle_bin = bins / 2;
  std::string middle = std::to_string(plot.first + static_cast<long long>(middle_bin * channels / bins));
  place(middle_bin - std::min(middle_bin, middle.size() / 2), middle);
  rtrim(line);
  return line;
}

}  // namespace

// Bin b takes channels b*n/bins up to (b+1)*n/bins, so each channel falls in one bin and widths
// differ by at most one: 10 channels in 4 bins give 2, 3, 2 and 3. Columns below 1 count as 1, no
// channels give no bins, and the 64-bit sums hold many 32-bit counts without wrapping.
std::vector<std::uint64_t> sasctl_rebin(std::span<const std::uint32_t> channels, int columns) {
  std::size_t n = channels.size();
  std::size_t bins = std::min(n, static_cast<std::size_t>(std::max(columns, 1)));
  std::vector<std::uint64_t> sums(bins, 0);
  for (std::size_t b = 0; b < bins; b++)
    for (std::size_t c = b * n / bins; c < (b + 1) * n / bins; c++) sums[b] += channels[c];
  return sums;
}

void sasctl_plot_text(std::FILE* out, std::span<const std::uint32_t> channels, const SasctlPlot& plot) {
  int width = plot.width > 0 ? plot.width : terminal_columns();
  int rows = plot.height > 0 ? plot.height : DEFAULT_ROWS;
  // A width at or below the label width asks for fewer than one column, which sasctl_rebin turns
  // into a single bin.
  std::vector<std::uint64_t> bins = sasctl_rebin(channels, width - LABEL_WIDTH - 1);
  std::uint64_t total = 0;
  for (std::uint32_t count : channels) total += count;
  // With no channels there are no bins; highest stays 0, so no bars and no count labels are drawn.
  auto peak = std::max_element(bins.begin(), bins.end());
  std::uint64_t highest = peak == bins.end() ? 0 : *peak;
  double top = scaled(highest, plot.log);

  // Channels per column is channels over bins, e.g. 4096 channels in 69 bins print as 59.4.
  std::fprintf(out, "%s  channels %d-%lld  %.3g per column  total %llu  highest column %llu%s\n", plot.name.c_str(),
               plot.first, plot.first + static_cast<long long>(channels.size()) - 1,
               bins.empty() ? 0.0 : static_cast<double>(channels.size()) / static_cast<double>(bins.size()),
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(highest),
               plot.log ? "  (log scale)" : "");
  // Rows go from the top down; a bin gets '#' in every row at or below its bar height. The top row
  // is labelled with the highest column and the middle row with the count at half the scaled top:
  // on log scale with highest 9999, top is 4 and the middle label is 10^2 - 1 = 99.
  for (int row = rows; row >= 1; row--) {
    std::string label;
    if (highest > 0 && row == rows) label = count_label(static_cast<double>(highest));
    if (highest > 0 && row == (rows + 1) / 2 && row != rows)
      label = count_label(unscaled(top * row / rows, plot.log));
    std::string line(bins.size(), ' ');
    for (std::size_t b = 0; b < bins.size(); b++)
      if (bar_height(bins[b], top, rows, plot.log) >= row) line[b] = '#';
    rtrim(line);
    std::fprintf(out, "%*s|%s\n", LABEL_WIDTH, label.c_str(), line.c_str());
  }
  std::fprintf(out, "%*s+%s\n", LABEL_WIDTH, "0", std::string(bins.size(), '-').c_str());
  std::fprintf(out, "%*s %s\n", LABEL_WIDTH, "", channel_labels(plot, channels.size(), bins.size()).c_str());
}

#ifdef SASCTL_PNG

namespace {

struct Rgb {
  unsigned char r, g, b;
};
constexpr Rgb PNG_BACKGROUND{255, 255, 255};
constexpr Rgb PNG_AXIS{0, 0, 0};
constexpr Rgb PNG_GRID{225, 225, 225};
constexpr Rgb PNG_BAR{70, 110, 180};
constexpr int PNG_MARGIN = 20;
constexpr int PNG_DEFAULT_WIDTH = 800;
constexpr int PNG_DEFAULT_HEIGHT = 400;
constexpr int PNG_GRID_LINES = 10;

// RGB pixels, three bytes each, row after row from the top, the layout png_write_row takes.
class Picture {
 public:
  Picture(int width, int height)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 3) {
    fill(0, 0, width, height, PNG_BACKGROUND);
  }
  // Fills the half-open rectangle x0..x1, y0..y1, clipped to the picture, so callers may pass
  // coordinates past its edges.
  void fill(int x0, int y0, int x1, int y1, Rgb colour) {
    for (int y = std::max(y0, 0); y < std::min(y1, height_); y++)
      for (int x = std::max(x0, 0); x < std::min(x1, width_); x++) {
        unsigned char* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 3];
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
      }
  }
  png_bytep row(int y) { return &pixels_[static_cast<std::size_t>(y) * width_ * 3]; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  std::vector<unsigned char> pixels_;
};

// The plot area is the picture less the margin on each side. Grid lines mark tenths of its height
// up from the bottom. Bar b spans pixels left + plot_width*b/nbins to the next such edge, so 4
// channels in 760 pixels give bars 190 pixels wide. The axes are drawn last so bars do not cover
// them.
void draw(Picture& picture, std::span<const std::uint32_t> channels, bool log) {
  int left = PNG_MARGIN, right = picture.width() - PNG_MARGIN;
  int top = PNG_MARGIN, bottom = picture.height() - PNG_MARGIN;
  int plot_width = right - left, plot_height = bottom - top;
  for (int i = 1; i <= PNG_GRID_LINES; i++) {
    int y = bottom - plot_height * i / PNG_GRID_LINES;
    picture.fill(left, y, right, y + 1, PNG_GRID);
  }
  std::vector<std::uint64_t> bins = sasctl_rebin(channels, plot_width);
  std::uint64_t highest = bins.empty() ? 0 : *std::max_element(bins.begin(), bins.end());
  double ceiling = scaled(highest, log);
  int nbins = static_cast<int>(bins.size());
  for (int b = 0; b < nbins; b++) {
    int height = bar_height(bins[b], ceiling, plot_height, log);
    picture.fill(left + plot_width * b / nbins, bottom - height, left + plot_width * (b + 1) / nbins, bottom,
                 PNG_BAR);
  }
  picture.fill(left - 1, top, left, bottom + 1, PNG_AXIS);
  picture.fill(left - 1, bottom, right, bottom + 1, PNG_AXIS);
}

// libpng reports errors by longjmp; everything it touches is plain data.
int write_png(std::FILE* file, Picture& picture) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return -1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -1;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width()), static_cast<png_uint_32>(picture.height()), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < picture.height(); y++) png_write_row(png, picture.row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

int sasctl_plot_png(const char* file, std::span<const std::uint32_t> channels, const SasctlPlot& plot) {
  int width = plot.width > 0 ? plot.width : PNG_DEFAULT_WIDTH;
  int height = plot.height > 0 ? plot.height : PNG_DEFAULT_HEIGHT;
  // The margins take 2*20 pixels each way, so only sizes above 40 leave a plot area; the default
  // 800x400 gives 760x360.
  if (width <= 2 * PNG_MARGIN || height <= 2 * PNG_MARGIN) {
    cli_error("picture size %dx%d too small (more than %d pixels each way)", width, height, 2 * PNG_MARGIN);
    return -1;
  }
  Picture picture(width, height);
  draw(picture, channels, plot.log);
  std::FILE* out = std::fopen(file, "wb");
  if (!out) {
    cli_error("cannot write %s: %s", file, std::strerror(errno));
    return -1;
  }
  // The file is closed whether or not writing succeeded, and a failure of either gives one message
  // and -1.
  int written = write_png(out, picture);
  if (std::fclose(out) != 0 || written != 0) {
    cli_error("writing %s failed", file);
    return -1;
  }
  return 0;
}

#else

// Keeps the same signature without libpng so callers build alike; it always reports and returns
// -1.
int sasctl_plot_png(const char* file, std::span<const std::uint32_t>, const SasctlPlot&) {
  cli_error("cannot write %s: this sasctl was built without libpng", file);
  return -1;
}

#endif
