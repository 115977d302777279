/*
 * Factories for the Windows adapters of the HTTP and loopback ports.
 */
#pragma once
#include <memory>

#include "platform/http_port.hpp"
#include "platform/loopback_port.hpp"

namespace trelk {

std::unique_ptr<HttpPort> make_win32_http();          // WinHTTP
std::unique_ptr<LoopbackPort> make_win32_loopback();  // Winsock

}  // namespace trelk
