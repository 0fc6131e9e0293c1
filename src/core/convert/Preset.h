// The backup choice made before a run starts: the command line's, and one answer for many files.
#pragma once

#include "convert/Convert.h"

#include <memory>
#include <string>

namespace sveltor {

// Which backup each file of a run keeps: FILE.MID.BAK, $ILE.MID, or none.
enum class TBackupKind { Bak, Dollar, None };

// A backup choice made in advance: Confirm applies it without asking anyone.
class TPresetBackupPrompt : public TBackupPrompt {
public:
    explicit TPresetBackupPrompt(TBackupKind backup) : FBackup(backup) {}
    bool Confirm(TSplitPath& parts) override;
    bool BackupWanted() const override { return FBackup != TBackupKind::None; }

private:
    TBackupKind FBackup;
};

// One file's conversion in a run whose backup choice is made: the last status text the
// conversion showed is kept as its outcome, and no question is asked.
class TPresetConvertHost : public TConvertHost {
public:
    explicit TPresetConvertHost(TBackupKind backup) : FBackup(backup) {}
    std::string Status;

    void ShowStatus(const std::string& text) override { Status = text; }
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        return std::make_unique<TPresetBackupPrompt>(FBackup);
    }

private:
    TBackupKind FBackup;
};

} // namespace sveltor
