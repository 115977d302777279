#pragma once
// Where the overlay goes on a monitor. Physical pixels throughout.
#include <cstdint>

namespace trelk {

struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

struct WindowPoint {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPoint&) const = default;
};

// Top-left position of a `width` x `height` window in `corner` of `area`, 16
// logical pixels from both edges. Odd corners are on the right, 2 and above at the
// bottom, so any u8 value places somewhere sensible (5 behaves like 3).
WindowPoint overlay_position(std::uint8_t corner, const WorkArea& area, int width, int height);

}  // namespace trelk
