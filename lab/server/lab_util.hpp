#pragma once
// Small helpers shared by the reference cloud and the node agent.
#include <httplib.h>
#include <signal.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace trelk::lab {

// Hex text of `bytes` random bytes from OpenSSL's generator.
std::string random_hex(std::size_t bytes);

// SHA-256 of `text`, in hex: how the cloud stores tokens and one-time codes.
std::string sha256_hex(const std::string& text);

// Compares secrets in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b);

std::optional<std::string> read_text_file(const std::string& path);

// Writes `text` to `path` through a temporary file and a rename, so a reader
// never sees half of it.
bool write_text_file_atomic(const std::string& path, const std::string& text);

// "--name value" pairs; a repeated name keeps every value. Flags without a value
// ("--approve-at-once") map to "".
std::multimap<std::string, std::string> parse_options(int argc, char** argv,
                                                      const std::vector<std::string>& flags);
std::optional<std::string> option(const std::multimap<std::string, std::string>& options,
                                  const std::string& name);

// "HOST:PORT" split at the last colon.
bool split_host_port(const std::string& text, std::string& host, int& port);

// One ICMP echo to a dotted IPv4 address: the round trip in milliseconds, or
// nothing. Uses a ping socket, or a raw socket where ping sockets are not allowed.
std::optional<double> ping_ms(const std::string& address, int timeout_ms);

// Blocks SIGTERM and SIGINT in this thread and in every thread started after it,
// so that only serve_until_stopped's wait sees them.
sigset_t block_stop_signals();

// Binds `server` to "HOST:PORT" (port 0: any free port). The bound port, or -1.
int bind_server(httplib::Server& server, const std::string& where);

// Runs the bound servers, writes their ports to `port_file` (space-separated) once
// all of them accept, and on SIGTERM or SIGINT ends the process. It does not join
// the listeners: that would wait out every client's keep-alive, and every change
// is already stored by then.
[[noreturn]] void serve_until_stopped(const std::string& name,
                                      const std::vector<httplib::Server*>& servers,
                                      const std::vector<int>& ports,
                                      const std::optional<std::string>& port_file,
                                      const sigset_t& stop_signals);

// The JSON error body the cloud answers with.
std::string error_body(const std::string& error, const std::string& message = "");

}  // namespace trelk::lab
