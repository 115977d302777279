// Installing the Linux edition's update into a program folder of its own: the set
// goes in whole or not at all.
#include "platform/linux/update_install_linux.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "cloud_support.hpp"
#include "ustar_support.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::ustar_end;
using testing_support::ustar_member;
using testing_support::UstarEntry;

// Opens in binary mode so the comparisons in contents() are byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary that is destroyed at the end of the statement, so the file is flushed
// and closed before any later read.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a ustar archive of the three program files, each holding "name version", and closes it
// with ustar_end(). This matches the shape of SetUp and set_of, so a successful install can be
// checked by comparing maps.
std::string release(const std::string& version) {
  std::string out;
  for (const char* name : {"trelk", "wireguard.so", "trelk-desktop.so"}) {
    UstarEntry e;
    e.name = name;
    e.data = std::string(name) + " " + version;
    out += ustar_member(e);
  }
  return out + ustar_end();
}

class UpdateInstall : public testing::Test {
 protected:
  // Seeds the folder with the 0.1.0 set. Only the executable gets mode 0755 here; the modules keep
  // whatever mode the stream created them with.
  void SetUp() override {
    for (const char* name : {"trelk", "wireguard.so", "trelk-desktop.so"}) {
      write_file(folder() / name, std::string(name) + " 0.1.0");
    }
    fs::permissions(folder() / "trelk", fs::perms(0755));
  }
  const fs::path& folder() { return dir_.path(); }
  // Every test passes this path to the installer. Its folder is the one contents() inspects.
  std::string exe() { return (folder() / "trelk").string(); }

  // Every file of the folder with its contents: the install's whole footprint.
  std::map<std::string, std::string> contents() {
    // std::map orders the entries by name, so the comparison with set_of does not depend on
    // directory order. Any leftover temporary or backup file appears as an extra key.
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::directory_iterator(folder())) {
      all[entry.path().filename().string()] = read_file(entry.path());
    }
    return all;
  }
  // The exact expected footprint: three files, each holding "name version".
  std::map<std::string, std::string> set_of(const std::string& version) {
    return {{"trelk", "trelk " + version},
            {"trelk-desktop.so", "trelk-desktop.so " + version},
            {"wireguard.so", "wireguard.so " + version}};
  }
  // If stat fails, st stays zeroed and the result is 0, which fails every mode check. The 07777
  // mask keeps the permission and special bits and drops the file-type bits.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  TempDir dir_;
};

TEST_F(UpdateInstall, TheWholeSetReplacesTheOldWithTheRightModes) {
  ::umask(077);  // the installer's modes do not depend on the caller's umask
  EXPECT_EQ(install_program_files(exe(), release("0.2.0")), "");
  ::umask(022);
  EXPECT_EQ(contents(), set_of("0.2.0")) << "no temporary or backup file left";
  EXPECT_EQ(mode_of(folder() / "trelk"), 0755u);
  EXPECT_EQ(mode_of(folder() / "trelk-desktop.so"), 0644u);
  EXPECT_EQ(mode_of(folder() / "wireguard.so"), 0644u);
}

TEST_F(UpdateInstall, ABadArchiveChangesNothing) {
  const std::string good = release("0.2.0");
  UstarEntry extra;
  extra.name = "install.sh";
  extra.data = "rm -rf /";
  // The first case drops the last 1024 bytes, the two zero blocks that end a ustar archive, so an
  // unexpected member follows the three known ones. The second case cuts 1600 bytes, through the
  // end blocks and into the last member. The third case is a plain script.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"an unknown member", good.substr(0, good.size() - 1024) + ustar_member(extra) + ustar_end()},
      {"truncated", good.substr(0, good.size() - 1600)},
      {"not an archive", "#!/bin/sh\necho the old single executable\n"},
  };
  // All cases run against the same folder. A case that changed a file would also break the
  // contents check of every case after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the error prefix is checked; the reason text after it may differ from case to case.
    EXPECT_NE(install_program_files(exe(), c.bytes).find("Обновление повреждено: "),
              std::string::npos);
    EXPECT_EQ(contents(), set_of("0.1.0"));
  }
}

// The executable goes in last; when its rename fails the modules already replaced
// are put back, so the old executable keeps its own module.
TEST_F(UpdateInstall, AFailureAtTheLastStepPutsTheOldSetBack) {
  // Records, in order, the targets of the renames that went ahead.
  std::vector<std::string> renamed;
  auto failing_at_exe = [&](const std::string& from, const std::string& to) {
    // Only the rename onto the executable is refused. EIO is 5 on Linux, the number the expected
    // message carries.
    if (to == exe()) return EIO;
    renamed.push_back(fs::path(to).filename().string());
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  EXPECT_EQ(install_program_files(exe(), release("0.2.0"), failing_at_exe),
            "Не удалось установить обновление (код 5)");
  // Both modules were moved in before the executable. The put-back does not pass through this
  // callback, since only the two forward renames are recorded.
  EXPECT_EQ(renamed, (std::vector<std::string>{"trelk-desktop.so", "wireguard.so"}));
  EXPECT_EQ(contents(), set_of("0.1.0"));
  // After the rollback the old executable must still have its 0755 mode.
  EXPECT_EQ(mode_of(folder() / "trelk"), 0755u);
}

TEST_F(UpdateInstall, AFolderThatCannotBeWrittenChangesNothing) {
  // A temporary's name taken by a folder: the first write is refused.
  fs::create_directory(folder() / (".trelk.update-" + std::to_string(::getpid())));
  // rfind with position 0 returns 0 only when the message starts with this prefix.
  EXPECT_EQ(
      install_program_files(exe(), release("0.2.0")).rfind("Нет доступа к папке программы", 0), 0u);
  // The blocking directory is removed first; otherwise contents() would list it as an extra entry.
  fs::remove_all(folder() / (".trelk.update-" + std::to_string(::getpid())));
  EXPECT_EQ(contents(), set_of("0.1.0"));
}

// What the release script builds is what the installer takes.
TEST_F(UpdateInstall, TheReleaseScriptsArchiveInstalls) {
  // The packaging script is run only where a tar command is on PATH.
  if (std::system("command -v tar >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
  TempDir build;
  for (const char* name : {"trelk", "wireguard.so", "trelk-desktop.so"}) {
    write_file(build.path() / name, std::string(name) + " 0.3.0");
  }
  const fs::path out = build.path() / "trelk-linux-x86_64.tar";
  // TRELK_SOURCE_DIR comes from the build. The script's output is discarded, and only its exit
  // status is checked.
  const std::string command = std::string(TRELK_SOURCE_DIR) +
                              "/installer/linux/package.sh --build " + build.path().string() + " " +
                              out.string() + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The archive is installed over the 0.1.0 folder. Because the build folder uses the same names
  // and "name version" contents, the result must equal set_of("0.3.0").
  EXPECT_EQ(install_program_files(exe(), read_file(out)), "");
  EXPECT_EQ(contents(), set_of("0.3.0"));
}

TEST_F(UpdateInstall, OnlyTheMarkerFileBesideTheExecutableMeansAPackageInstall) {
  EXPECT_FALSE(installed_from_package(exe()));
  fs::create_directory(folder() / kPackageMarker);
  // The test requires a regular file; a directory under the marker's name does not count.
  EXPECT_FALSE(installed_from_package(exe())) << "a folder of that name is not the marker";
  fs::remove(folder() / kPackageMarker);
  write_file(folder() / kPackageMarker, "");
  EXPECT_TRUE(installed_from_package(exe()));
  // A bare file name has no folder part, so the check is false here.
  EXPECT_FALSE(installed_from_package("trelk")) << "no folder to look in";
}

}  // namespace
}  // namespace trelk
