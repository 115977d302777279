#pragma once
// The Windows edition of the optimisation ports.
#include "platform/child_port.hpp"
#include "platform/shell_port.hpp"
#include "platform/tune_ports.hpp"

namespace trelk {

class Win32Registry final : public RegistryPort {
 public:
  bool supported() override { return true; }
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
};

class Win32Services final : public ServiceControlPort {
 public:
  std::vector<std::string> update_services() override {
    return {"wuauserv", "bits", "dosvc", "usosvc"};
  }
  ServiceStop stop_if_running(const std::string& name) override;
  void start(const std::string& name) override;
};

// powercfg through the child runner; nothing without one.
class Win32Power final : public PowerPlanPort {
 public:
  explicit Win32Power(ChildPort* child) : child_(child) {}
  std::optional<std::string> active() override;
  bool set_active(const std::string& plan) override;
  std::vector<std::string> high_plans() override;
  bool acceptable(const std::string& plan) override;

 private:
  std::optional<std::string> run_powercfg(const std::vector<std::string>& args);
  ChildPort* child_;
};

class Win32Memory final : public MemoryPort {
 public:
  std::optional<std::uint64_t> cache_bytes() override;
  PurgeStatus purge() override;
};

class Win32Facts final : public MachineFactsPort {
 public:
  Win32Facts(ChildPort* child, ShellPort* shell) : child_(child), shell_(shell) {}
  std::vector<std::string> display_adapters() override;
  std::optional<DiskSpace> system_drive() override;

 private:
  ChildPort* child_;
  ShellPort* shell_;
};

class Win32Startup final : public StartupPort {
 public:
  std::optional<unsigned> count() override { return std::nullopt; }
  void open() override;
};

class Win32Folders final : public FolderPort {
 public:
  char separator() override { return '\\'; }
  std::optional<std::vector<FolderEntry>> list(const std::string& folder) override;
  bool is_directory(const std::string& path) override;
  std::optional<std::string> read_file(const std::string& path) override;
};

}  // namespace trelk
