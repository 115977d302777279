/*
 * Reads the program files from the update archive and installs them beside the running executable
 * as one set, in three passes over the same `Staged` list. First each file is written to a
 * temporary tagged with this process's pid. Then each existing target is kept as a hard-link
 * backup. Last the temporaries are renamed into place in archive order. A failure in any pass
 * hands the shared list to `discard`, undoes the renames already made, and returns a message
 * carrying the errno through `with_code`.
 */
#include "platform/linux/update_install_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/error.hpp"
#include "platform/linux/fd_linux.hpp"
#include "shell/updater_archive.hpp"

namespace trelk {

namespace {

// One file's three paths: its target, the hidden `.name.update-PID` temporary and the
// `.name.old-PID` backup link. `had_old` is set only once the backup link exists, so cleanup and
// rollback only touch backups that were really made.
struct Staged {
  std::string target, temp, backup;
  bool had_old = false;
};

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  // Loops because write may accept only part of the buffer. EINTR is retried, and a write of zero
  // bytes, which would loop forever, is reported as EIO.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::uint32_t code_of(int error) {
  return static_cast<std::uint32_t>(error);
}

}  // namespace

// Only a regular file counts as the marker, not a directory of that name. A path with no slash has
// no folder to look in and gives false.
bool installed_from_package(const std::string& executable) {
  const auto slash = executable.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string marker = executable.substr(0, slash + 1) + kPackageMarker;
  struct stat st {};
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string install_program_files(const std::string& executable, std::string_view archive,
                                  const RenameFile& rename_file) {
  auto members = read_update_archive(archive, kProgramFiles);
  if (!members) return members.error();
  const auto slash = executable.rfind('/');
  if (slash == std::string::npos) return with_code("Нет доступа к папке программы", ENOENT);
  const std::string folder = executable.substr(0, slash);
  // The pid tags the staged names so concurrent updaters do not meet. For example, pid 4242 stages
  // `trelk-desktop.so` as `.trelk-desktop.so.update-4242`.
  const std::string tag = std::to_string(::getpid());

  std::vector<Staged> staged;
  // Removes the temporaries and the backup links: nothing of a failed install stays.
  auto discard = [&staged] {
    for (const auto& s : staged) {
      ::unlink(s.temp.c_str());
      if (s.had_old) ::unlink(s.backup.c_str());
    }
  };

  for (const auto& member : members.value()) {
    // The last listed name stands for the running executable, whatever it is called on disk; every
    // other member goes beside it under its own name.
    const bool is_executable = member.name == kProgramFiles.back();
    const std::string target = is_executable ? executable : folder + "/" + member.name;
    // Cutting at `slash + 1` is valid for every target, because each one lies in `folder`, whose
    // length is `slash`.
    const std::string base = target.substr(slash + 1);
    Staged s{target, folder + "/." + base + ".update-" + tag, folder + "/." + base + ".old-" + tag};
    ::unlink(s.temp.c_str());  // left by a killed update that had this pid
    // O_EXCL makes the open fail rather than write into a file that appeared after the unlink.
    Fd fd(::open(s.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      const int error = errno;
      discard();
      return with_code("Нет доступа к папке программы", code_of(error));
    }
    // Recorded only once its temporary exists, so `discard` removes only files this run created.
    staged.push_back(s);
    // The mode is the target's kind, not the archive's word for it (nor the umask's).
    int error = write_all(fd.get(), member.data);
    if (!error && ::fchmod(fd.get(), is_executable ? 0755 : 0644) != 0) error = errno;
    if (!error && ::fsync(fd.get()) != 0) error = errno;
    if (error) {
      discard();
      return with_code("Не удалось записать обновление", code_of(error));
    }
  }

  for (auto& s : staged) {
    // The hard link keeps the old content reachable under the backup name. ENOENT means there is
    // no old file, as for a newly added module, and `had_old` stays false.
    if (::link(s.target.c_str(), s.backup.c_str()) == 0) {
      s.had_old = true;
    } else if (errno != ENOENT) {
      const int error = errno;
      discard();
      return with_code("Не удалось установить обновление", code_of(error));
    }
  }

  for (std::size_t i = 0; i < staged.size(); ++i) {
    // Each rename replaces its target in one step. Because the executable is listed last, it is
    // replaced only after all the modules are in place.
    const int error = rename_file ? rename_file(staged[i].temp, staged[i].target)
                      : ::rename(staged[i].temp.c_str(), staged[i].target.c_str()) == 0 ? 0
                                                                                        : errno;
    if (error) {
      // Rollback for files already replaced: restore the backup where an old file existed,
      // otherwise remove the new file.
      for (std::size_t j = 0; j < i; ++j) {
        if (staged[j].had_old) {
          ::rename(staged[j].backup.c_str(), staged[j].target.c_str());
        } else {
          ::unlink(staged[j].target.c_str());
        }
      }
      discard();
      return with_code("Не удалось установить обновление", code_of(error));
    }
  }
  // Every rename succeeded, so the backups are no longer needed.
  for (const auto& s : staged) {
    if (s.had_old) ::unlink(s.backup.c_str());
  }
  // Syncing the folder makes the renames durable. A failure here is ignored because the files are
  // already in place.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace trelk
