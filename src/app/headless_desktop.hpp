#pragma once
#include <memory>

#include "platform/platform.hpp"

namespace trelk {

// The desktop role where a build has no window yet: says so and ends at once.
std::unique_ptr<DesktopPort> make_headless_desktop();

}  // namespace trelk
