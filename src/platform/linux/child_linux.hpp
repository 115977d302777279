#pragma once
#include <memory>

#include "platform/child_port.hpp"

namespace trelk {

// posix_spawn with the program's absolute path: no PATH search, no shell.
std::unique_ptr<ChildPort> make_linux_child();

}  // namespace trelk
