// The two backup names the backup question offers: FILE.MID.BAK and $ILE.MID.
#include "convert/BackupNames.h"

namespace sveltor {

std::string DollarNameOf(const std::string& name, const TCodePage& codePage) {
    std::string result = "$";
    std::size_t cut = 1;
    if (!name.empty() && static_cast<unsigned char>(name[0]) >= 0x80) {
        result = "$$";
        cut = 2;
        if (codePage.Kind() == TCodePage::TKind::Utf8)
            cut = codePage.CharLength(name.data(), 0, name.size());
    }
    // A name no longer than the cut leaves the prefix alone: "A" gives "$". If CharLength gives 0,
    // nothing is cut and the whole name follows "$$".
    if (name.size() > cut)
        result.append(name, cut, std::string::npos);
    return result;
}

std::string TBackupNames::SetupBackupNames(TSplitPath& parts) {
    PathParts = &parts;
    DollarName = DollarNameOf(parts.GetName(), parts.CodePage());
    NameWithExt = parts.GetName();
    OrigExt = parts.GetExtension();
    // For FILE with .MID this is "FILE.MID", so option 1 stores the name "FILE.MID" and the
    // extension ".BAK".
    NameWithExt += OrigExt;
    BakExt = ".BAK";
    return ApplyOption1();
}

std::string TBackupNames::ApplyOption1() {
    return Apply(NameWithExt, BakExt);
}

std::string TBackupNames::ApplyOption2() {
    return Apply(DollarName, OrigExt);
}

std::string TBackupNames::Apply(const std::string& name, const std::string& extension) {
    PathParts->SetName(name.c_str());
    PathParts->SetExtension(extension.c_str());
    // The parts are read back rather than the arguments, so a value SetPart cut to its capacity is
    // shown as it was stored.
    return std::string(PathParts->GetName()) + PathParts->GetExtension();
}

} // namespace sveltor
