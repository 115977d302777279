#pragma once
#include <string>

#include "platform/pipe_port.hpp"

namespace trelk {

// The service pipe as a Unix stream socket at `path`.
class LinuxPipe final : public PipePort {
 public:
  explicit LinuxPipe(std::string path) : path_(std::move(path)) {}
  Result<std::unique_ptr<PipeListener>> listen() override;
  Connected connect() override;
  std::string comparable_path(const std::string& path) override { return path; }
  std::string endpoint() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace trelk
