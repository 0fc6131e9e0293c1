// The backup dialog and the About box: layout, texts and keys.
#include "Unit2.h"
#include "Unit3.h"

#include "CaseTitle.h"
#include "ModalDriver.h"
#include "Palettes.h"
#include "TestFiles.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

namespace sveltor {
namespace {

// Checks two dialogs built in code against their design: the backup prompt shown during a
// conversion, and the About box. Tables of control name, parent and designed rectangle feed
// parameterised geometry tests through ExpectControlAsDesigned. Other tables drive the backup
// names shown and the ways of closing each dialog. Modal tests register a callback with
// test::WhenModal before calling ShowModal, and that callback answers the dialog while it is open.
// The conversion tests write a real file to a temporary directory, then check which files remain
// and what they hold.
struct TGeometryCase {
    const char* Title; // the control's name
    const char* Parent;
    QRect Rect;
};

// A control stands where it was designed. A label may be wider: it widens to its text
// when the font is wider than the designed one.
void ExpectDesignedGeometry(const QWidget* control, const QRect& designed) {
    // Labels get a looser check because their width follows the font. Position and height must
    // still match exactly. The width must be at least the designed one and at least the size hint.
    // For example, with a designed width of 89 and a hint of 95, the label must be 95 or wider.
    if (const auto* label = qobject_cast<const TLabel*>(control)) {
        EXPECT_EQ(label->pos(), designed.topLeft());
        EXPECT_EQ(label->height(), designed.height());
        EXPECT_GE(label->width(), designed.width());
        EXPECT_GE(label->width(), label->sizeHint().width()) << "the whole text shows";
    } else {
        // Every other control must match the designed rectangle exactly, with no tolerance.
        EXPECT_EQ(control->geometry(), designed);
    }
}

// The control named by a row stands in its designed parent, where it was designed.
void ExpectControlAsDesigned(const QWidget& form, const TGeometryCase& row) {
    // The lookup is by object name, so the row's Title must equal the control's objectName.
    const auto* control = form.findChild<QWidget*>(row.Title);
    ASSERT_NE(control, nullptr);
    // The parent's name is compared as well, so a control moved into another container fails even
    // if its local rectangle still matches.
    EXPECT_EQ(control->parentWidget()->objectName(), row.Parent);
    ExpectDesignedGeometry(control, row.Rect);
}

const TGeometryCase Form2Layout[] = {
    {"Label1", "Form2", {8, 16, 89, 12}},
    {"CheckBox1", "Form2", {16, 64, 97, 17}},
    {"OKButton", "Form2", {24, 152, 75, 25}},
    {"CancelButton", "Form2", {112, 152, 75, 25}},
    {"Panel1", "Form2", {8, 32, 201, 25}},
    {"Groupbox1", "Form2", {16, 88, 185, 57}},
    {"RadioButton1", "Groupbox1", {24, 16, 153, 17}},
    {"RadioButton2", "Groupbox1", {24, 32, 145, 17}},
};

class Form2Geometry : public testing::TestWithParam<TGeometryCase> {};

TEST_P(Form2Geometry, ControlStandsWhereItWasDesigned) {
    // The form is never shown, so the geometry comes from construction alone.
    const TForm2 form(nullptr);
    ExpectControlAsDesigned(form, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Controls, Form2Geometry, testing::ValuesIn(Form2Layout),
                         test::TCaseTitle());

TEST(Form2, OpensAsDesigned) {
    TForm2 form(nullptr);
    form.show();
    EXPECT_EQ(form.windowTitle(), "MacBin Header Found");
    EXPECT_EQ(form.size(), QSize(217, 191));
    // The form keeps a fixed position rather than being centred; the About box test below checks
    // the opposite.
    EXPECT_EQ(form.pos(), QPoint(195, 109)) << "placed by its layout, not centred";
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "fixed size";
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_TRUE(form.RadioButton1->isChecked());
    EXPECT_EQ(form.Panel1->Caption(), "filename");
    // Until SetupBackupNames is called, the form holds no split path.
    EXPECT_EQ(form.PathParts, nullptr);
    EXPECT_TRUE(form.OKButton->isDefault());
    EXPECT_FALSE(form.OKButton->icon().isNull()) << "stock glyph";
    EXPECT_FALSE(form.CancelButton->icon().isNull()) << "stock glyph";
    EXPECT_TRUE(form.RadioButton1->font().fixedPitch());
    // Tab order: OK, Cancel, Make Backup, the two names.
    EXPECT_EQ(form.OKButton->nextInFocusChain(), form.CancelButton);
    EXPECT_EQ(form.CancelButton->nextInFocusChain(), form.CheckBox1);
}

class Form2Styles : public testing::TestWithParam<QString> {};

TEST_P(Form2Styles, UntickedMakeBackupGreysTheNamesCaptions) {
    QApplication::setStyle(GetParam());
    TForm2 form(nullptr);
    form.show();
    // The caption, right of the round indicator.
    auto captionContrast = [&form] {
        // The test reads pixels of the second radio button only, so it works the same under
        // whichever style is being tested.
        const QImage shot = form.RadioButton2->grab().toImage();
        // Skipping the first 20 pixels leaves out the round indicator, so only the caption text is
        // measured against the window colour.
        return test::MaxContrast(shot, QRect(20, 0, shot.width() - 20, shot.height()),
                                 form.palette().color(QPalette::Window));
    };
    const int enabled = captionContrast();
    form.CheckBox1->setChecked(false);
    const int disabled = captionContrast();
    // The Fusion style is restored before the expectation so that tests that follow run under
    // Fusion again, whatever the parameter was.
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Unticking must lower the contrast by more than 30. For example, enabled 200 and disabled 160
    // passes (160 < 170), but disabled 175 fails.
    EXPECT_LT(disabled, enabled - 30) << "enabled " << enabled << ", disabled " << disabled;
}

INSTANTIATE_TEST_SUITE_P(Styles, Form2Styles, testing::ValuesIn(QStyleFactory::keys()),
                         [](const testing::TestParamInfo<QString>& style) {
                             // Style keys are turned into valid test names by test::CaseName.
                             return test::CaseName(style.param.toStdString());
                         });

TEST(Form2, MakeBackupSwitchesTheNameControlsAndKeepsTheChoice) {
    TForm2 form(nullptr);
    TSplitPath parts("/m/FILE.MID", codepage::Utf8);
    form.SetupBackupNames(parts);
    form.show();
    // The second name is chosen before unticking, so the test can check that the choice survives
    // the disable and re-enable.
    form.RadioButton2->click();
    QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_FALSE(form.RadioButton1->isEnabled());
    EXPECT_FALSE(form.RadioButton2->isEnabled());
    EXPECT_FALSE(form.Panel1->isEnabled());
    // Only the name controls are disabled; the label and the group box stay enabled.
    EXPECT_TRUE(form.Label1->isEnabled());
    EXPECT_TRUE(form.Groupbox1->isEnabled());
    EXPECT_TRUE(form.RadioButton2->isChecked());
    EXPECT_EQ(form.Panel1->Caption(), "$ILE.MID");

    form.CheckBox1->setFocus();
    // This re-ticks the box with the keyboard instead of the mouse, so both input paths are
    // covered.
    QTest::keyClick(form.CheckBox1, Qt::Key_Space);
    EXPECT_TRUE(form.RadioButton1->isEnabled());
    EXPECT_TRUE(form.RadioButton2->isEnabled());
    EXPECT_TRUE(form.Panel1->isEnabled());
    EXPECT_TRUE(form.RadioButton2->isChecked());
    EXPECT_EQ(form.Panel1->Caption(), "$ILE.MID");
}

struct TOptionCase {
    const char* Title;
    const char* Path;
    const char* Option1;
    const char* Option2;
};

class Form2Options : public testing::TestWithParam<TOptionCase> {};

TEST_P(Form2Options, PanelShowsTheChosenName) {
    const TOptionCase& c = GetParam();
    TForm2 form(nullptr);
    TSplitPath parts(c.Path, codepage::Utf8);
    form.SetupBackupNames(parts);
    form.show();
    EXPECT_EQ(form.Panel1->Caption(), QString::fromUtf8(c.Option1));
    // Clicks at (4, 8), near the left edge of the button, rather than at its centre.
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton, {}, QPoint(4, 8));
    EXPECT_EQ(form.Panel1->Caption(), QString::fromUtf8(c.Option2));
    QTest::mouseClick(form.RadioButton1, Qt::LeftButton, {}, QPoint(4, 8));
    EXPECT_EQ(form.Panel1->Caption(), QString::fromUtf8(c.Option1));
    // The radio captions are fixed example names and do not follow the path given to
    // SetupBackupNames.
    EXPECT_EQ(form.RadioButton1->text(), "FILE.MID.BAK") << "the examples never change";
    EXPECT_EQ(form.RadioButton2->text(), "$ILE.MID");
}

// Option1 appends ".BAK" to the whole name, including a leading dot. Option2 puts '$' in place of
// the first character, so README becomes $EADME. When the first character is multi-byte, the
// expected result has "$$" before "A.mid".
INSTANTIATE_TEST_SUITE_P(
    Names, Form2Options,
    testing::Values(TOptionCase{"UpperCaseFile", "/m/FILE.MID", "FILE.MID.BAK", "$ILE.MID"},
                    TOptionCase{"NoExtension", "/m/README", "README.BAK", "$EADME"},
                    TOptionCase{"DotFile", "/m/.mid", ".mid.BAK", "$.mid"},
                    TOptionCase{"MultiByteFirstCharacter",
                                "/m/\xE6\x9B\xB2"
                                "A.mid",
                                "\xE6\x9B\xB2"
                                "A.mid.BAK",
                                "$$A.mid"}),
    test::TCaseTitle());

struct TCloseCase {
    const char* Title;
    void (*Close)(TForm2&);
    int Result;
};

const TCloseCase CloseCases[] = {
    {"OKButton", [](TForm2& f) { QTest::mouseClick(f.OKButton, Qt::LeftButton); }, mrOk},
    {"Enter", [](TForm2& f) { QTest::keyClick(&f, Qt::Key_Return); }, mrOk},
    {"CancelButton", [](TForm2& f) { QTest::mouseClick(f.CancelButton, Qt::LeftButton); },
     mrCancel},
    {"Escape", [](TForm2& f) { QTest::keyClick(&f, Qt::Key_Escape); }, mrCancel},
    {"CloseBox", [](TForm2& f) { f.close(); }, mrCancel},
};

class Form2Closing : public testing::TestWithParam<TCloseCase> {};

TEST_P(Form2Closing, GivesItsModalResult) {
    TForm2 form(nullptr);
    TSplitPath parts("/m/FILE.MID", codepage::Utf8);
    form.SetupBackupNames(parts);
    // The callback closes the form in the way the row names, while ShowModal is still running.
    // ShowModal then returns that row's result.
    test::WhenModal([&](QWidget* modal) {
        ASSERT_EQ(modal, &form);
        GetParam().Close(form);
    });
    EXPECT_EQ(form.ShowModal(), GetParam().Result);
    EXPECT_FALSE(form.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Ways, Form2Closing, testing::ValuesIn(CloseCases), test::TCaseTitle());

TEST(Form2, EachConversionGetsAFreshDialog) {
    for (int round = 0; round < 2; ++round) {
        // Building the prompt must set the shared Form2 pointer; the last expectation shows it is
        // cleared again once the prompt goes away.
        TForm2BackupPrompt prompt(nullptr);
        ASSERT_NE(Form2, nullptr);
        TSplitPath parts("/m/FILE.MID", codepage::Utf8);
        // In the first round the callback changes both choices and then escapes. The second round
        // still sees the defaults, which proves that nothing carries over from the previous
        // dialog.
        test::WhenModal([](QWidget*) {
            EXPECT_TRUE(Form2->CheckBox1->isChecked());
            EXPECT_TRUE(Form2->RadioButton1->isChecked());
            EXPECT_EQ(Form2->Panel1->Caption(), "FILE.MID.BAK");
            Form2->RadioButton2->click();
            Form2->CheckBox1->click();
            QTest::keyClick(Form2, Qt::Key_Escape);
        });
        // Escape makes Confirm report false.
        EXPECT_FALSE(prompt.Confirm(parts));
    }
    EXPECT_EQ(Form2, nullptr) << "destroyed with its conversion";
}

// A whole conversion of real files through the real dialog.
class ConvertHost : public TConvertHost {
public:
    // Every status line is kept in order; the tests read only the last one.
    std::vector<std::string> Statuses;
    void ShowStatus(const std::string& text) override { Statuses.push_back(text); }
    // Returning the real prompt makes ConvertFile open the actual dialog, which test::WhenModal
    // then answers.
    std::unique_ptr<TBackupPrompt> CreateBackupPrompt() override {
        return std::make_unique<TForm2BackupPrompt>(nullptr);
    }
};

struct TConversionCase {
    const char* Title;
    void (*Answer)(TForm2&);
    const char* Status;
    std::vector<std::string> NamesAfter;
};

const TConversionCase ConversionCases[] = {
    {"OkWithOption1",
     [](TForm2& f) { f.OKButton->click(); },
     "Convert done.Made Backup",
     {"FILE.MID", "FILE.MID.BAK"}},
    {"OkWithOption2",
     [](TForm2& f) {
         f.RadioButton2->click();
         f.OKButton->click();
     },
     "Convert done.Made Backup",
     {"$ILE.MID", "FILE.MID"}},
    {"OkWithoutBackup",
     [](TForm2& f) {
         f.CheckBox1->click();
         f.OKButton->click();
     },
     "Convert done.No Backup",
     {"FILE.MID"}},
    {"Cancel", [](TForm2& f) { f.CancelButton->click(); }, "Cancelled", {"FILE.MID"}},
};

class ConvertThroughTheDialog : public testing::TestWithParam<TConversionCase> {};

TEST_P(ConvertThroughTheDialog, FilesEndAsChosen) {
    const TConversionCase& c = GetParam();
    test::TTempDir dir;
    const test::TBytes original = test::WrappedMidi(300);
    test::WriteBytes(dir / "FILE.MID", original);
    ConvertHost host;
    // The cast assumes that the only modal widget opened during the conversion is the backup
    // dialog.
    test::WhenModal([&](QWidget* modal) { c.Answer(*static_cast<TForm2*>(modal)); });

    ConvertFile(dir / "FILE.MID", host, {.CodePage = &codepage::Utf8});

    EXPECT_EQ(host.Statuses.back(), c.Status);
    // With the second name, the original file ends up as $ILE.MID and FILE.MID is rewritten. With
    // the first name, FILE.MID.BAK is added beside it.
    EXPECT_EQ(test::ListNames(dir.Path()), c.NamesAfter);
    // The first 128 bytes are the wrapper header. Whatever the file's length, the stripped copy is
    // that length minus 128.
    const test::TBytes stripped(original.begin() + 128, original.end());
    EXPECT_EQ(test::ReadBytes(dir / "FILE.MID"),
              std::string(c.Status) == "Cancelled" ? original : stripped);
    // The conversion must destroy its dialog whatever the answer was.
    EXPECT_EQ(Form2, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Answers, ConvertThroughTheDialog, testing::ValuesIn(ConversionCases),
                         test::TCaseTitle());

const TGeometryCase AboutLayout[] = {
    {"Panel1", "AboutBox", {8, 8, 281, 137}},     {"ProgramIcon", "Panel1", {8, 8, 65, 57}},
    {"ProductName", "Panel1", {88, 16, 77, 12}},  {"Version", "Panel1", {88, 40, 63, 12}},
    {"Copyright", "Panel1", {8, 80, 102, 12}},    {"Comments", "Panel1", {8, 104, 169, 12}},
    {"OKButton", "AboutBox", {111, 156, 75, 25}},
};

class AboutBoxGeometry : public testing::TestWithParam<TGeometryCase> {};

TEST_P(AboutBoxGeometry, ControlStandsWhereItWasDesigned) {
    const TAboutBox box(nullptr);
    ExpectControlAsDesigned(box, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Controls, AboutBoxGeometry, testing::ValuesIn(AboutLayout),
                         test::TCaseTitle());

TEST(AboutBox, ShowsItsTextsAndPicture) {
    TAboutBox box(nullptr);
    EXPECT_EQ(box.windowTitle(), QString::fromUtf8("ﾊﾞｰｼﾞｮﾝ情報"));
    EXPECT_EQ(box.size(), QSize(298, 192));
    EXPECT_EQ(box.ProductName->text(), "MacBin Trimmex");
    EXPECT_EQ(box.Version->text(), "Version 1.00");
    EXPECT_EQ(box.Comments->text(), "");
    const QPixmap picture = SkylinePicture();
    // The picture is one pixel smaller each way than the 65×57 ProgramIcon, which scales its
    // contents to fill the frame.
    EXPECT_EQ(picture.size(), QSize(64, 56));
    EXPECT_TRUE(box.ProgramIcon->hasScaledContents());
}

TEST(AboutBox, JapaneseCaptionHasAGlyphForEveryCharacter) {
    TAboutBox box(nullptr);
    const QFontInfo info(box.font());
    // The font must resolve to this exact family, not to a substitute.
    EXPECT_EQ(info.family(), "IPAPGothic");
    const QFontMetrics metrics(box.font());
    for (const char32_t c : box.windowTitle().toUcs4())
        EXPECT_TRUE(metrics.inFontUcs4(c)) << "U+" << std::hex << unsigned(c);
}

struct TAboutCloseCase {
    const char* Title;
    void (*Close)(TAboutBox&);
};

class AboutBoxClosing : public testing::TestWithParam<TAboutCloseCase> {};

TEST_P(AboutBoxClosing, ClosesCentredOnTheScreen) {
    TAboutBox box(nullptr);
    QPoint centre;
    test::WhenModal([&](QWidget*) {
        // The centre is captured while the box is open, because after closing it is no longer
        // visible.
        centre = box.frameGeometry().center();
        GetParam().Close(box);
    });
    box.ShowModal();
    EXPECT_FALSE(box.isVisible());
    const QPoint screen = QGuiApplication::primaryScreen()->availableGeometry().center();
    // A Manhattan distance of up to 2 pixels is allowed. For example, an offset of (1, 1) passes,
    // but (2, 1) fails.
    EXPECT_LE((centre - screen).manhattanLength(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AboutBoxClosing,
    testing::Values(
        TAboutCloseCase{"OKButton",
                        [](TAboutBox& b) { QTest::mouseClick(b.OKButton, Qt::LeftButton); }},
        TAboutCloseCase{"Enter", [](TAboutBox& b) { QTest::keyClick(&b, Qt::Key_Return); }},
        TAboutCloseCase{"CloseBox", [](TAboutBox& b) { b.close(); }}),
    test::TCaseTitle());

TEST(AboutBox, EscapeDoesNotCloseIt) {
    TAboutBox box(nullptr);
    bool stillOpen = false;
    test::WhenModal([&](QWidget*) {
        QTest::keyClick(&box, Qt::Key_Escape);
        // Processing pending events lets any close queued by Escape take effect before visibility
        // is read.
        QApplication::processEvents();
        stillOpen = box.isVisible();
        // Only the OK click ends ShowModal, so the test cannot hang after Escape is ignored.
        box.OKButton->click();
    });
    box.ShowModal();
    EXPECT_TRUE(stillOpen);
}

} // namespace
} // namespace sveltor
