// The Convert operation: one file, or groups of files in one folder, made safe to interrupt.
#include "convert/Convert.h"

#include "convert/Conversion.h"
#include "files/Signals.h"

#include <exception>
#include <optional>
#include <string>

namespace sveltor {
namespace {

using conversion::TConversion;
using conversion::TRunFolders;

// The outcomes' texts: the window's status text, and the report's word.
struct TOutcomeText {
    TConvertOutcome Outcome;
    const char* Message;
    const char* Word;
};
constexpr TOutcomeText OutcomeTexts[] = {
    {TConvertOutcome::FileTooSmall, "File too small", "too-small"},
    {TConvertOutcome::NoHeader, "No header", "no-header"},
    {TConvertOutcome::MaybeBackup, "It may be a Backup file.", "maybe-backup"},
    {TConvertOutcome::HeaderFound, "Header found", "would-convert"},
    {TConvertOutcome::Cancelled, "Cancelled", "cancelled"},
    {TConvertOutcome::ConvertedWithBackup, "Convert done.Made Backup", "converted"},
    {TConvertOutcome::ConvertedNoBackup, "Convert done.No Backup", "converted"},
};

const TOutcomeText& TextsOf(TConvertOutcome outcome) noexcept {
    for (const TOutcomeText& texts : OutcomeTexts)
        if (texts.Outcome == outcome)
            return texts;
    static constexpr TOutcomeText None{TConvertOutcome::Cancelled, "", ""};
    return None;
}

} // namespace

const char* ConvertMessage(TConvertOutcome outcome) noexcept {
    return TextsOf(outcome).Message;
}

const char* OutcomeWord(TConvertOutcome outcome) noexcept {
    return TextsOf(outcome).Word;
}

TConvertResult ConvertFile(const std::string& sourcePath, TConvertHost& host,
                           const TConvertOptions& options) {
    TConversion conversion(sourcePath, host, options);
    conversion.LookBeforeAsking();
    if (auto ended = conversion.Examine())
        return *ended;
    // From here on the files change: an interrupt waits until the work is done.
    const TSignalDeferral deferral;
    bool tookTurn = false;
    TRunFolders run;
    if (auto ended = conversion.TakeTurn(false, run, tookTurn))
        return *ended;
    conversion.Copy();
    conversion.FlushCopy();
    if (conversion.LinkBackup()) {
        std::optional<std::exception_ptr> flush;
        conversion.ExpectBackupOnDisk(flush);
    }
    conversion.Exchange();
    return conversion.Finish(conversion.SyncFolder());
}

} // namespace sveltor
