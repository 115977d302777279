#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/child_port.hpp"

namespace trelk {

// CreateProcessW with CREATE_NO_WINDOW; both output pipes drained at once.
std::unique_ptr<ChildPort> make_win32_child();

// The command line that CommandLineToArgvW (and the C runtime) splits back into
// exactly `program` and `args`: arguments with blanks, tabs, quotes or nothing
// at all are quoted, backslashes doubled only where they precede a quote.
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace trelk
