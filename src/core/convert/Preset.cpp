// The backup choice made before a run starts: the command line's, and one answer for many files.
#include "convert/Preset.h"

#include "convert/BackupNames.h"

namespace sveltor {

bool TPresetBackupPrompt::Confirm(TSplitPath& parts) {
    TBackupNames names;
    names.SetupBackupNames(parts);
    if (FBackup == TBackupKind::Dollar)
        names.ApplyOption2();
    return true;
}

} // namespace sveltor
