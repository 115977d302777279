#pragma once
// The web front end, embedded at build time (cmake/embed_assets.py).
#include <cstddef>
#include <span>
#include <string_view>

namespace trelk {

struct Asset {
  std::string_view path;  // relative to the front end's root, "/" separated
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

std::span<const Asset> embedded_assets();

// The asset at `path` ("index.html", "assets/x.js"), or null.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

}  // namespace trelk
