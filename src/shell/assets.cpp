/*
 * Finds an embedded asset by request path, ignoring leading slashes and serving index.html for the
 * root.
 */
#include "shell/assets.hpp"

namespace trelk {

const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace trelk
