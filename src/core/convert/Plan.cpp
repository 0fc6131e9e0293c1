// The plan of a conversion, decided from the judgement, the options, the size and the name.
#include "convert/Plan.h"

#include "formats/MacBinary.h"

#include <algorithm>

namespace sveltor {

namespace {

// The refusal a file gets before its data is looked at, or None.
TRefusal RefusalOf(const TPlanInput& in, bool wrapped) {
    const TJudgement& j = in.Judgement;
    // AppleSingle and RMID hold a small file in fewer bytes than a MacBinary header.
    const bool smallFits = wrapped && Traits(j.Layers.front().Wrapper).HoldsSmallFile;
    if (in.Size <= MacBinHeaderLength && !smallFits && !in.BareMends)
        return TRefusal::TooSmall;
    if (j.Kind == TKind::Damaged)
        return TRefusal::Damaged;
    if (!wrapped && !in.BareMends)
        return TRefusal::NoHeader;
    if (!in.PathFits)
        return TRefusal::PathTooLong;
    if (!in.Name.empty() && in.Name[0] == '$')
        return TRefusal::MaybeBackup;
    return TRefusal::None;
}

// Why an exact conversion refuses the file, or nothing: a MacBinary header that does not
// say where its data ends.
std::string ExactFlaw(const TJudgement& j) {
    for (const TLayer& layer : j.Layers)
        if (!Traits(layer.Wrapper).Exact) {
            if (&layer != &j.Layers.front() || layer.Flaw.empty())
                return "a MacBinary header inside it does not hold together";
            return layer.Flaw;
        }
    return {};
}

} // namespace

TPlan PlanConversion(const TPlanInput& in) {
    const TJudgement& j = in.Judgement;
    const bool wrapped = j.Kind == TKind::Midi && !j.Layers.empty();
    TPlan plan;
    plan.Refusal = RefusalOf(in, wrapped);
    if (plan.Refusal == TRefusal::Damaged)
        plan.Why = j.Why;
    if (plan.Refusal != TRefusal::None)
        return plan;
    if (in.Exact)
        if (std::string flaw = ExactFlaw(j); !flaw.empty()) {
            plan.Refusal = TRefusal::NotExact;
            plan.Why = "Not an exact MacBinary file: " + flaw;
            return plan;
        }

    // A file renamed is new to the conversion: it gets the data fork alone, as every
    // other tool extracts it, with no resource fork behind the MIDI data.
    const std::string newName = ConvertedName(in.Name);
    if (newName != in.Name)
        plan.NewName = newName;
    // A MacBinary header with the MIDI data right behind it: everything after the
    // header is kept in place, as the conversion always has, unless Exact.
    const bool headerOnly = wrapped && j.Layers.size() == 1 &&
                            j.Layers.front().Data.Offset == MacBinHeaderLength &&
                            Traits(j.Layers.front().Wrapper).FixedHeader;
    if (in.BareMends) {
        plan.From = TCopyFrom::Mended;
        plan.Range = {0, in.Size};
    } else if (headerOnly && !in.Exact && plan.NewName.empty()) {
        plan.Range = {MacBinHeaderLength, in.Size - MacBinHeaderLength};
        plan.Padding =
            plan.Range.Length - std::min(plan.Range.Length, j.Layers.front().Data.Length);
    } else if (j.Range) {
        plan.Range = *j.Range;
    } else {
        plan.From = TCopyFrom::Decoded;
        plan.Range = {0, j.Midi->Size()};
    }
    return plan;
}

} // namespace sveltor
