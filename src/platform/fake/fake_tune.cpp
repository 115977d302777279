/*
 * In-memory optimisation ports: a registry keyed by root, folded view and path, a service set,
 * power plans, cache readings, a folder tree and a game-mode registration set. Changes asked
 * through the ports are logged as text lines, while the `put_*` and `add_*` helpers seed state
 * without logging. The registry and service fakes guard their state with a mutex; the others take
 * no lock.
 */
#include "platform/fake/fake_tune.hpp"

#include <algorithm>

namespace trelk {

namespace {

const char* root_name(RegRoot root) {
  return root == RegRoot::CurrentUser ? "HKCU" : "HKLM";
}

// What a 64-bit process sees: HKCU is shared, HKLM without a flag is the 64-bit view.
int folded_view(RegRoot root, RegView view) {
  // For HKLM both the default view and View64 fold to 64, so they read and write the same values;
  // only View32 is kept apart.
  if (root == RegRoot::CurrentUser) return 0;
  return view == RegView::View32 ? 32 : 64;
}

// Counts the UTF-16 units a UTF-8 string needs. Continuation bytes add nothing, a lead byte of a
// four-byte sequence adds 2 for a surrogate pair, and any other byte adds 1. For example, "aé" is
// 3 bytes but 2 units.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

FakeRegistry::Key FakeRegistry::key_of(RegRoot root, const std::string& key, RegView view) {
  return {static_cast<int>(root), folded_view(root, view), key};
}

void FakeRegistry::put_dword(RegRoot root, const std::string& key, const std::string& name,
                             std::uint32_t v, RegView view) {
  std::lock_guard lock(mutex_);
  // Seeding overwrites any earlier value of the name, and it neither checks `available` nor
  // touches the transcript.
  keys_[key_of(root, key, view)][name] = Value{true, v, {}, {}};
}

void FakeRegistry::put_string(RegRoot root, const std::string& key, const std::string& name,
                              const std::string& v, RegView view) {
  std::lock_guard lock(mutex_);
  keys_[key_of(root, key, view)][name] = Value{false, 0, v, {}};
}

void FakeRegistry::put_mark(RegRoot root, const std::string& key, const std::string& name,
                            std::optional<std::uint8_t> first_byte, RegView view) {
  std::lock_guard lock(mutex_);
  keys_[key_of(root, key, view)][name] = Value{false, 0, {}, first_byte};
}

std::optional<FakeRegistry::Value> FakeRegistry::find(RegRoot root, const std::string& key,
                                                      const std::string& name, RegView view) const {
  std::lock_guard lock(mutex_);
  auto k = keys_.find(key_of(root, key, view));
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

std::vector<std::string> FakeRegistry::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::optional<std::uint32_t> FakeRegistry::get_dword(RegRoot root, const std::string& key,
                                                     const std::string& name, RegView view) {
  if (!available) return std::nullopt;
  auto v = find(root, key, name, view);
  if (!v || !v->dword) return std::nullopt;
  return v->number;
}

std::optional<std::string> FakeRegistry::get_string(RegRoot root, const std::string& key,
                                                    const std::string& name, RegView view,
                                                    std::size_t max_units) {
  if (!available) return std::nullopt;
  auto v = find(root, key, name, view);
  // The size check leaves room for a terminator: "abc" is 3 units, so it is returned only when
  // max_units is at least 4. A DWORD stored under the name also gives nothing.
  if (!v || v->dword || utf16_units(v->text) + 1 > max_units) return std::nullopt;
  return v->text;
}

bool FakeRegistry::write(RegRoot root, const std::string& key, const std::string& name, Value value,
                         const std::string& line) {
  std::lock_guard lock(mutex_);
  transcript_.push_back(line);
  // The line is logged before the check, so failed writes appear in the transcript too.
  // `refuse_writes` is matched on the key path alone, whatever the root. Writes always land in the
  // default view, which for HKLM is the 64-bit one.
  if (!available || refuse_writes.count(key)) return false;
  keys_[key_of(root, key, RegView::Default)][name] = std::move(value);
  return true;
}

bool FakeRegistry::set_dword(RegRoot root, const std::string& key, const std::string& name,
                             std::uint32_t value) {
  return write(root, key, name, Value{true, value, {}, {}},
               std::string("set ") + root_name(root) + "\\" + key + " " + name + "=" +
                   std::to_string(value));
}

bool FakeRegistry::set_string(RegRoot root, const std::string& key, const std::string& name,
                              const std::string& value) {
  return write(root, key, name, Value{false, 0, value, {}},
               std::string("set ") + root_name(root) + "\\" + key + " " + name + "=" + value);
}

bool FakeRegistry::delete_value(RegRoot root, const std::string& key, const std::string& name) {
  std::lock_guard lock(mutex_);
  transcript_.push_back(std::string("delete ") + root_name(root) + "\\" + key + " " + name);
  if (!available) return false;
  auto k = keys_.find(key_of(root, key, RegView::Default));
  // True only if the name existed. The delete is logged even when the registry is unavailable.
  return k != keys_.end() && k->second.erase(name) > 0;
}

std::vector<RegValueInfo> FakeRegistry::values(RegRoot root, const std::string& key, RegView view) {
  std::vector<RegValueInfo> out;
  if (!available) return out;
  std::lock_guard lock(mutex_);
  auto k = keys_.find(key_of(root, key, view));
  if (k == keys_.end()) return out;
  // Each value reports only its name and scripted first byte; values seeded with put_dword or
  // put_string carry none.
  for (const auto& [name, v] : k->second) out.push_back({name, v.first_byte});
  return out;
}

std::vector<std::string> FakeRegistry::subkeys(RegRoot root, const std::string& key, RegView view) {
  std::vector<std::string> out;
  if (!available) return out;
  std::lock_guard lock(mutex_);
  auto [r, v, path] = key_of(root, key, view);
  auto prefix = path + "\\";
  for (const auto& [k, values] : keys_) {
    auto& [kr, kv, kpath] = k;
    // Only direct children are listed: with key "A", a stored "A\B" gives "B", while "A\B\C" is
    // skipped. A child shows up only if its own key holds values, so "A\B\C" alone does not make
    // "B" appear.
    if (kr != r || kv != v || kpath.rfind(prefix, 0) != 0) continue;
    auto rest = kpath.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

ServiceStop FakeServices::stop_if_running(const std::string& name) {
  std::lock_guard lock(mutex_);
  // A refused name gives Denied even when it is not running. A stop of a name that is not running
  // is not logged.
  if (refuse.count(name)) {
    transcript_.push_back("stop " + name + " denied");
    return ServiceStop::Denied;
  }
  if (!running.erase(name)) return ServiceStop::NotRunning;
  transcript_.push_back("stop " + name);
  return ServiceStop::Stopped;
}

void FakeServices::start(const std::string& name) {
  std::lock_guard lock(mutex_);
  transcript_.push_back("start " + name);
  running.insert(name);
}

std::vector<std::string> FakeServices::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

bool FakePower::set_active(const std::string& p) {
  transcript.push_back("setactive " + p);
  // The attempt is logged first; only an installed plan becomes active.
  if (!installed.count(p)) return false;
  plan = p;
  return true;
}

bool FakePower::acceptable(const std::string& p) {
  return installed.count(p) > 0;
}

std::optional<std::uint64_t> FakeMemory::cache_bytes() {
  if (caches.empty()) return std::nullopt;
  // The read index is clamped to the last entry: with readings {10, 5}, the calls give 10, 5, 5
  // and so on.
  auto i = std::min(read_, caches.size() - 1);
  ++read_;
  return caches[i];
}

PurgeStatus FakeMemory::purge() {
  ++purges;
  return status;
}

void FakeFolders::add(const std::string& path, Node node) {
  // Missing parents are created as directories, one level per add_dir call. A name joins its
  // parent's child list only the first time, so adding a path again replaces its node without
  // listing it twice. A path with no separator becomes a root with no parent.
  auto cut = path.find_last_of(sep);
  if (cut != std::string::npos) {
    auto parent = path.substr(0, cut);
    if (!nodes_.count(parent)) add_dir(parent);
    auto& kids = children_[parent];
    if (!nodes_.count(path)) kids.push_back(path.substr(cut + 1));
  }
  nodes_[path] = std::move(node);
}

void FakeFolders::add_file(const std::string& path, std::string content) {
  add(path, Node{false, false, std::move(content)});
}
void FakeFolders::add_dir(const std::string& path) {
  // An existing directory or junction is kept as it is, while a file at the path is replaced by an
  // empty directory.
  if (nodes_.count(path) && nodes_[path].directory) return;
  add(path, Node{true, false, {}});
}
void FakeFolders::add_link(const std::string& path) {
  add(path, Node{true, true, {}});
}

std::optional<std::vector<FolderEntry>> FakeFolders::list(const std::string& folder) {
  auto it = nodes_.find(folder);
  if (it == nodes_.end() || !it->second.directory) return std::nullopt;
  // Only successful listings are counted, and these include listings of junctions.
  ++listings_;
  std::vector<FolderEntry> out;
  for (const auto& name : children_[folder]) {
    const auto& node = nodes_[folder + sep + name];
    out.push_back({name, node.directory, node.link});
  }
  return out;
}

bool FakeFolders::is_directory(const std::string& path) {
  auto it = nodes_.find(path);
  return it != nodes_.end() && it->second.directory;
}

std::optional<std::string> FakeFolders::read_file(const std::string& path) {
  auto it = nodes_.find(path);
  if (it == nodes_.end() || it->second.directory) return std::nullopt;
  return it->second.content;
}

bool FakeGameModeDaemon::register_game(std::uint32_t pid) {
  transcript.push_back("register " + std::to_string(pid));
  // Every call is logged; a pid that is already registered gives false.
  return registered.insert(pid).second;
}
void FakeGameModeDaemon::unregister_game(std::uint32_t pid) {
  transcript.push_back("unregister " + std::to_string(pid));
  registered.erase(pid);
}

}  // namespace trelk
