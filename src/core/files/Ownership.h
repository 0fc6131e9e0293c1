// Whether a file found where a conversion of ours would have put one is ours to take.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace sveltor {

// True when file has the owner, group and mode our copy of source gets (root gives it
// source's owner; anyone else keeps it as their own where the kernel refuses; the mode
// is source's, or 0600 where the file system refuses modes), so that
// it may be what an interrupted conversion of ours left. Bytes alone prove nothing: in a
// folder others may write, anyone can make a file holding the data we would. For root,
// who may give files away, the file must also be root's, or the folder one nobody but
// its owner may write.
bool AsOurCopyWouldBe(const struct stat& file, const struct stat& source,
                      const struct stat& folder) noexcept;

// True when a hidden copy of ours, made but not yet given the original's attributes,
// may be this file: ours, or in a root run root's.
bool MadeByUs(const struct stat& file) noexcept;

// Who owns a file, for messages: user "name" (uid N), or uid N without a name.
std::string OwnerText(uid_t uid);
// The file's permission bits as chmod takes them: "0644".
std::string ModeText(mode_t mode);

} // namespace sveltor
