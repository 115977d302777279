/*
 * Declares the in-memory tuning ports and the FakeTune bundle of pointers to them. Public fields
 * are what tests script: they set them between calls and read the transcripts afterwards. Registry
 * writes through the port always go to the default view, so other views can only be filled with
 * the seeding helpers.
 */
#pragma once
// In-memory stand-ins for the optimisation ports. Each keeps a transcript of what
// it was asked to change.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/tune_ports.hpp"

namespace trelk {

// Values are kept per (root, view, key) with the view folded the way 64-bit
// Windows folds it: HKCU has one view, HKLM's default view is the 64-bit one.
class FakeRegistry final : public RegistryPort {
 public:
  // `dword` chooses which of `number` and `text` holds the value; `first_byte` is what values()
  // reports for the name.
  struct Value {
    bool dword = false;
    std::uint32_t number = 0;
    std::string text;
    std::optional<std::uint8_t> first_byte;
  };
  // When false, reads give nothing, listings are empty, and sets and deletes fail, though they are
  // still logged.
  bool available = true;
  std::set<std::string> refuse_writes;  // key paths whose writes fail

  // The seeding helpers take a view, unlike the port setters, so 32-bit HKLM values can only be
  // placed here.
  void put_dword(RegRoot root, const std::string& key, const std::string& name, std::uint32_t v,
                 RegView view = RegView::Default);
  void put_string(RegRoot root, const std::string& key, const std::string& name,
                  const std::string& v, RegView view = RegView::Default);
  void put_mark(RegRoot root, const std::string& key, const std::string& name,
                std::optional<std::uint8_t> first_byte, RegView view = RegView::Default);
  // A test-side lookup that ignores `available`.
  std::optional<Value> find(RegRoot root, const std::string& key, const std::string& name,
                            RegView view = RegView::Default) const;
  std::vector<std::string> transcript() const;

  bool supported() override { return available; }
  std::optional<std::uint32_t> get_dword(RegRoot root, const std::string& key,
                                         const std::string& name, RegView view) override;
  std::optional<std::string> get_string(RegRoot root, const std::string& key,
                                        const std::string& name, RegView view,
                                        std::size_t max_units) override;
  bool set_dword(RegRoot root, const std::string& key, const std::string& name,
                 std::uint32_t value) override;
  bool set_string(RegRoot root, const std::string& key, const std::string& name,
                  const std::string& value) override;
  bool delete_value(RegRoot root, const std::string& key, const std::string& name) override;
  std::vector<RegValueInfo> values(RegRoot root, const std::string& key, RegView view) override;
  std::vector<std::string> subkeys(RegRoot root, const std::string& key, RegView view) override;

 private:
  using Key = std::tuple<int, int, std::string>;  // root, folded view, key path
  static Key key_of(RegRoot root, const std::string& key, RegView view);
  bool write(RegRoot root, const std::string& key, const std::string& name, Value value,
             const std::string& line);
  mutable std::mutex mutex_;
  // A key exists only once some value has been put or written under it. Deleting its last value
  // leaves the key in place.
  std::map<Key, std::map<std::string, Value>> keys_;
  std::vector<std::string> transcript_;
};

class FakeServices final : public ServiceControlPort {
 public:
  // Returned as is by update_services(), in this order.
  std::vector<std::string> names = {"wuauserv", "bits", "dosvc", "usosvc"};
  // stop_if_running removes names from here, and start adds them.
  std::set<std::string> running;
  std::set<std::string> refuse;  // stop refused

  std::vector<std::string> update_services() override { return names; }
  ServiceStop stop_if_running(const std::string& name) override;
  void start(const std::string& name) override;
  std::vector<std::string> transcript() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> transcript_;
};

class FakePower final : public PowerPlanPort {
 public:
  // Set to nothing to script a machine with no active plan.
  std::optional<std::string> plan = std::string("381b4222-f694-41f0-9635-85f6af4f2d3c");
  std::vector<std::string> high = {"e9a42b02-d5df-448d-aa00-03f14749eb61",
                                   "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"};
  // Only plans listed here are acceptable and can be made active.
  std::set<std::string> installed = {"381b4222-f694-41f0-9635-85f6af4f2d3c",
                                     "e9a42b02-d5df-448d-aa00-03f14749eb61",
                                     "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"};
  std::optional<std::string> active() override { return plan; }
  bool set_active(const std::string& p) override;
  std::vector<std::string> high_plans() override { return high; }
  bool acceptable(const std::string& p) override;
  // One line per set_active call, as "setactive <plan>".
  std::vector<std::string> transcript;
};

class FakeMemory final : public MemoryPort {
 public:
  // Successive readings of the cache size; the last one repeats.
  std::vector<std::optional<std::uint64_t>> caches = {std::uint64_t{0}};
  // Returned by every purge(); `purges` counts the calls.
  PurgeStatus status = PurgeStatus::Done;
  int purges = 0;
  std::optional<std::uint64_t> cache_bytes() override;
  PurgeStatus purge() override;

 private:
  // Counts the readings taken, and it keeps growing past the end of `caches`.
  std::size_t read_ = 0;
};

class FakeFacts final : public MachineFactsPort {
 public:
  std::vector<std::string> adapters;
  std::optional<DiskSpace> disk;
  std::vector<std::string> display_adapters() override { return adapters; }
  std::optional<DiskSpace> system_drive() override { return disk; }
};

class FakeStartup final : public StartupPort {
 public:
  std::optional<unsigned> autostart;  // nothing: the registry count applies
  int opened = 0;
  std::optional<unsigned> count() override { return autostart; }
  void open() override { ++opened; }
};

// A folder tree in memory. Paths are joined with `sep`.
class FakeFolders final : public FolderPort {
 public:
  // Used both to split paths when adding and to join folder and child names when listing, so it
  // must be set before any add.
  char sep = '\\';
  void add_file(const std::string& path, std::string content = {});
  void add_dir(const std::string& path);
  // A junction counts as a directory: it can be listed, and is_directory reports it as a folder.
  void add_link(const std::string& path);  // a junction to a folder
  int listings() const { return listings_; }

  char separator() override { return sep; }
  std::optional<std::vector<FolderEntry>> list(const std::string& folder) override;
  bool is_directory(const std::string& path) override;
  std::optional<std::string> read_file(const std::string& path) override;

 private:
  struct Node {
    bool directory = false;
    bool link = false;
    std::string content;
  };
  void add(const std::string& path, Node node);
  // Every node is keyed by its full path.
  std::map<std::string, Node> nodes_;
  // Child names per folder path, in the order they were first added, which is also the listing
  // order.
  std::map<std::string, std::vector<std::string>> children_;
  int listings_ = 0;
};

class FakeGameModeDaemon final : public GameModeDaemonPort {
 public:
  std::vector<std::string> transcript;
  // Like the daemon, a pid registered already is refused.
  std::set<std::uint32_t> registered;
  bool register_game(std::uint32_t pid) override;
  void unregister_game(std::uint32_t pid) override;
};

struct FakeTune {
  FakeRegistry* registry;
  FakeServices* services;
  FakePower* power;
  FakeMemory* memory;
  FakeFacts* facts;
  FakeStartup* startup;
  FakeFolders* folders;
};

}  // namespace trelk
