#pragma once
// Puts the Linux edition's verified update in place: the program folder's files,
// from the signed archive, as one set. The desktop module refuses an executable of
// another version, so replacing the executable alone would leave a program whose
// window no longer opens.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trelk {

// The download's members in the order they are put in place: the modules first,
// the executable ("trelk", standing for the running executable) last.
inline const std::vector<std::string> kProgramFiles = {"trelk-desktop.so", "wireguard.so", "trelk"};

// The Debian package puts this file beside the executable: such an installation is
// updated by the package manager, never by replacing its own files.
inline constexpr const char* kPackageMarker = "installed-from-package";

// Whether `executable`'s folder holds kPackageMarker.
bool installed_from_package(const std::string& executable);

// Replaces `to` with `from`; 0 or the errno. The tests give one that fails.
using RenameFile = std::function<int(const std::string& from, const std::string& to)>;

// Installs the archive's files over `executable` and the modules beside it. Every
// file is first written in full next to its target (a hidden temporary with the
// target's mode, synced) and each existing target kept as a hard link, so a bad
// archive, a full disk or a refused write changes nothing; then the temporaries are
// renamed over the targets, and a rename that fails puts the ones already replaced
// back. Only a crash within those few renames can leave a mixed set. Empty, or the
// failure's text.
std::string install_program_files(const std::string& executable, std::string_view archive,
                                  const RenameFile& rename_file = {});

}  // namespace trelk
