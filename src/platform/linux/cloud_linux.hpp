#pragma once
#include <memory>

#include "platform/http_port.hpp"
#include "platform/loopback_port.hpp"

namespace trelk {

std::unique_ptr<HttpPort> make_linux_http();          // libcurl
std::unique_ptr<LoopbackPort> make_linux_loopback();  // BSD sockets

}  // namespace trelk
