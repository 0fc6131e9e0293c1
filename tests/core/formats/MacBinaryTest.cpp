// The MacBinary header's test and validation against headers made by hand.
#include "formats/MacBinary.h"

#include "TestFiles.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sveltor {
namespace {

using test::TBytes;

// size bytes of 0x55, with byte 0 and the four bytes at 128 set as given.
TBytes Data(std::size_t size, int first, const char* at128 = nullptr) {
    TBytes data(size, 0x55);
    if (size > 0 && first >= 0)
        data[0] = static_cast<unsigned char>(first);
    if (at128 != nullptr)
        std::memcpy(data.data() + 128, at128, 4);
    return data;
}

struct THeaderCase {
    const char* Title;
    TBytes Data;
    int Kind;
    bool Expected;
};

const THeaderCase Cases[] = {
    {"EmptyData", {}, MacBinKindMidi, false},
    {"EmptyDataAnyKind", {}, 0, false},
    {"ZeroByteAloneAnyKind", {0x00}, 0, true},
    {"ZeroByteAloneMidi", {0x00}, MacBinKindMidi, false},
    {"NonZeroFirstByteAnyKind", Data(200, 0x01), 0, false},
    {"WrappedMidi", test::WrappedMidi(), MacBinKindMidi, true},
    {"ExactlyTagLength", Data(132, 0x00, "MThd"), MacBinKindMidi, true},
    {"TagCutShort", Data(131, 0x00), MacBinKindMidi, false},
    {"OtherTagAt128", Data(200, 0x00, "MThx"), MacBinKindMidi, false},
    {"TagCaseMatters", Data(200, 0x00, "mthd"), MacBinKindMidi, false},
    {"TagButNonZeroFirstByte", Data(200, 0x01, "MThd"), MacBinKindMidi, false},
    {"PlainMidiFile", test::CleanMidi(), MacBinKindMidi, false},
};

class MacBinHeader : public testing::TestWithParam<THeaderCase> {};

TEST_P(MacBinHeader, IsFoundExactlyWhenByte0IsZeroAndMThdFollows) {
    const THeaderCase& c = GetParam();
    EXPECT_EQ(HasMacBinHeader(c.Data.data(), c.Data.size(), c.Kind), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MacBinHeader, testing::ValuesIn(Cases), test::TCaseTitle());

// A MacBinary header of the given version byte (0, 129, 130) for a data fork of 26 bytes,
// with its CRC where the version carries one, then changed by the case.
TBytes Header(int version, void (*change)(TBytes&) = nullptr) {
    TBytes h(128, 0);
    h[1] = 8;
    std::memcpy(&h[2], "SONG.MID", 8);
    h[86] = 26; // data fork length, big-endian at 83
    h[90] = 40; // resource fork length at 87
    h[122] = static_cast<unsigned char>(version);
    if (version != 0) {
        const std::uint16_t crc = MacBinCrc(h.data(), 124);
        h[124] = static_cast<unsigned char>(crc >> 8);
        h[125] = static_cast<unsigned char>(crc);
    }
    if (change != nullptr)
        change(h);
    return h;
}

struct TValidationCase {
    const char* Title;
    TBytes Header;
    std::uint64_t FileSize;
    const char* Says; // empty: valid
};

const TValidationCase ValidationCases[] = {
    {"MacBinaryOneWithoutCrc", Header(0), 128 + 128 + 40, ""},
    {"MacBinaryTwoWithItsCrc", Header(129), 300, ""},
    {"MacBinaryThree", Header(130), 300, ""},
    {"CrcThatDoesNotMatch", Header(129, [](TBytes& h) { h[125] ^= 1; }), 300, "CRC"},
    {"ChangedAfterTheCrc", Header(129, [](TBytes& h) { h[3] = 'X'; }), 300, "CRC"},
    {"ZeroByteAt74Set", Header(0, [](TBytes& h) { h[74] = 1; }), 300, "zero bytes"},
    {"ZeroByteAt82Set", Header(0, [](TBytes& h) { h[82] = 1; }), 300, "zero bytes"},
    {"EmptyName", Header(0, [](TBytes& h) { h[1] = 0; }), 300, "name length (0)"},
    {"NameTooLong", Header(0, [](TBytes& h) { h[1] = 64; }), 300, "name length (64)"},
    {"UnknownVersion", Header(0, [](TBytes& h) { h[122] = 200; }), 300, "version byte (200)"},
    {"DataForkPastTheEnd", Header(129), 128 + 25, "26 bytes of data"},
    {"NoData", Header(0, [](TBytes& h) { h[86] = 0; }), 300, "no MIDI data"},
    {"ResourceForkPastTheEnd", Header(129), 160, "resource fork of 40 bytes"},
    // A version byte of 0 with anything in 99 to 125 is neither I nor a later version.
    {"MacBinaryOneWithBytesAfter99", Header(0, [](TBytes& h) { h[110] = 1; }), 300,
     "bytes 99 to 125"},
};

class MacBinValidation : public testing::TestWithParam<TValidationCase> {};

TEST_P(MacBinValidation, BelievesOnlyAHeaderThatHoldsTogether) {
    const TValidationCase& c = GetParam();
    TMacBinInfo info;
    const std::string why = ValidateMacBinHeader(c.Header.data(), c.FileSize, info);
    if (std::string(c.Says).empty()) {
        EXPECT_EQ(why, "");
        EXPECT_EQ(info.DataLength, 26u);
        EXPECT_EQ(info.ResourceLength, 40u);
    } else {
        EXPECT_NE(why.find(c.Says), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MacBinValidation, testing::ValuesIn(ValidationCases),
                         test::TCaseTitle());

TEST(MacBinCrc, IsCrc16Xmodem) {
    const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(MacBinCrc(check, sizeof check), 0x31C3); // the catalogue's check value
}

} // namespace
} // namespace sveltor
