/*
 * Builds the ETW session properties block by writing little-endian 32-bit values at fixed offsets
 * into a zeroed 248-byte array; every byte not written stays zero.
 */
#include "netmon/trace_properties.hpp"

namespace trelk {

namespace {

void put32(std::array<std::uint8_t, kTracePropertiesSize>& b, std::size_t at, std::uint32_t v) {
  // Least significant byte first: 0x00020000 is stored as 00 00 02 00.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, kTracePropertiesSize> trace_properties_block() {
  using namespace trace_props;
  std::array<std::uint8_t, kTracePropertiesSize> b{};
  put32(b, kWnodeBufferSize, kTracePropertiesSize);
  put32(b, kWnodeClientContext, 1);
  put32(b, kWnodeFlags, kWnodeFlagTracedGuid);
  put32(b, kLogFileMode, kRealTimeMode);
  put32(b, kFlushTimer, 1);
  put32(b, kLoggerNameOffsetField, kLoggerNameOffset);
  return b;
}

}  // namespace trelk
