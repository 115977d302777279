/*
 * Places the overlay's top-left corner inside a monitor's work area, a scaled margin in from the
 * chosen edges. The arithmetic is done in 64 bits and saturated, so extreme inputs cannot overflow
 * int.
 */
#include "shell/overlay_geometry.hpp"

#include <cmath>
#include <limits>

namespace trelk {

namespace {

int margin_for(double scale) {
  // 16 times the scale, truncated; NaN gives 0, and values beyond int's range are clamped.
  const double m = std::trunc(16.0 * scale);
  if (std::isnan(m)) return 0;
  if (m >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (m <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(m);
}

// Saturating sum in 64 bits, so a huge margin cannot wrap the result around.
int clamp_sum(long long v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

WindowPoint overlay_position(std::uint8_t corner, const WorkArea& area, int width, int height) {
  const long long margin = margin_for(area.scale);
  // Example: a 0,0 1920x1080 area at scale 1.5 gives a margin of 24, and corner 3 with a 300x100
  // window lands at 1596, 956.
  const bool right = corner % 2 == 1;
  const bool bottom = corner >= 2;
  const long long x = right ? static_cast<long long>(area.x) + area.width - margin - width
                            : static_cast<long long>(area.x) + margin;
  const long long y = bottom ? static_cast<long long>(area.y) + area.height - margin - height
                             : static_cast<long long>(area.y) + margin;
  return {clamp_sum(x), clamp_sum(y)};
}

}  // namespace trelk
