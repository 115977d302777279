// The game-executable scan over a generated 7-level tree of 30,000 files, against
// `find DIR -maxdepth 7` over the same tree in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tune_ports.hpp"
#include "sys/games.hpp"

#include "bench_timing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 30000;
constexpr int kRounds = 15;

// Seven levels, each folder holding a few subfolders and its share of the files;
// a game executable at the bottom of every branch.
void generate(const fs::path& root) {
  std::vector<fs::path> folders = {root};
  for (int level = 1; level < 7; ++level) {
    std::vector<fs::path> next;
    for (const auto& f : folders) {
      for (int i = 0; i < 3 && next.size() < 400; ++i)
        next.push_back(f / ("d" + std::to_string(i)));
    }
    for (const auto& f : next) fs::create_directories(f);
    folders.insert(folders.end(), next.begin(), next.end());
  }
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(folders[i % folders.size()] / ("f" + std::to_string(i) + ".dat"));
  }
  for (std::size_t i = folders.size() - 50; i < folders.size(); ++i) {
    std::ofstream(folders[i] / "cs2.exe");
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/trelk-bench-scan-XXXXXX";
  fs::path root = ::mkdtemp(pattern);
  generate(root);
  auto folders = trelk::make_folder_port();
  std::size_t found = 0;
  auto scan = [&] { found = trelk::scan_game_exes(*folders, root.string(), 1 << 30).size(); };
  auto find = [&] {
    std::string dir = root.string();
    const char* argv[] = {"find", dir.c_str(), "-maxdepth", "7", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
      waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
  };
  scan();
  find();
  double ours = median_ms(kRounds, scan);
  double theirs = median_ms(kRounds, find);
  std::printf("tree: %d files in 7 levels, %zu game executables found\n", kFiles, found);
  std::printf("exe scan: %.2f ms (median of %d)\n", ours, kRounds);
  std::printf("find -maxdepth 7: %.2f ms (median of %d)\n", theirs, kRounds);
  std::printf("ratio scan / find: %.2f (below 1 is faster)\n", ours / theirs);
  fs::remove_all(root);
  return 0;
}
