#pragma once
// The ETW session properties block of the monitor's trace, built byte by byte so
// that its layout is checked on every system, not only where the Windows headers
// are.
#include <array>
#include <cstddef>
#include <cstdint>

namespace trelk {

// EVENT_TRACE_PROPERTIES on x64 is 120 bytes; the logger name follows it.
inline constexpr std::size_t kTracePropertiesSize = 248;
inline constexpr std::size_t kLoggerNameOffset = 120;

// Offsets of the members we set (WNODE_HEADER is the first 48 bytes).
namespace trace_props {
inline constexpr std::size_t kWnodeBufferSize = 0;
inline constexpr std::size_t kWnodeClientContext = 40;
inline constexpr std::size_t kWnodeFlags = 44;
inline constexpr std::size_t kLogFileMode = 64;
inline constexpr std::size_t kFlushTimer = 68;
inline constexpr std::size_t kLoggerNameOffsetField = 116;
inline constexpr std::uint32_t kWnodeFlagTracedGuid = 0x00020000;
inline constexpr std::uint32_t kRealTimeMode = 0x00000100;
}  // namespace trace_props

// A fresh block: real-time, one-second flush, query-performance-counter time
// stamps, system-default buffers, the name's room zeroed (StartTraceW fills it).
std::array<std::uint8_t, kTracePropertiesSize> trace_properties_block();

}  // namespace trelk
