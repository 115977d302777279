#pragma once
#include <string>

namespace trelk {

inline constexpr const char* kRelaunchRefused = "Запуск от администратора отменён";

// Parameters for the elevated PowerShell that starts `executable` again after the
// current instance has let go of the single-instance lock. The path sits inside a
// single-quoted PowerShell literal, so its single quotes are doubled.
std::string relaunch_parameters(const std::string& executable);

}  // namespace trelk
