// The application object and the components around a form, under a real TApplication.
#include "Application.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"

#include "CaseTitle.h"
#include "ModalDriver.h"
#include "Palettes.h"

#include "files/Exception.h"

#include <QContextMenuEvent>
#include <QMessageBox>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace sveltor {
namespace {

// What the exception display showed.
struct TShown {
    QString Title, Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    // The number of buttons on the box.
    int Buttons = 0;
};

// Answers the next message box and records it.
void AnswerMessageBox(TShown& shown) {
    // Each test calls this before the action that opens the box.
    test::WhenModal([&shown](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // ASSERT_NE returns only from this lambda, not from the test.
        ASSERT_NE(box, nullptr);
        shown = {box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())};
        box->button(QMessageBox::Ok)->click();
    });
}

// Waits, running events, until done() or about two seconds have gone.
template <class F> void RunUntil(F done) {
    // 200 waits of 10 ms, about two seconds. On a timeout it returns quietly and the test's
    // expectations then fail.
    for (int i = 0; i < 200 && !done(); ++i)
        QTest::qWait(10);
}

class ExceptionDisplay : public testing::Test {
protected:
    // The box's title is checked against this title.
    void SetUp() override { Application->SetTitle("Mac binaryheader kelpo"); }
    TShown Shown;
};

TEST_F(ExceptionDisplay, ClickHandlerExceptionIsShownAndTheProgramGoesOn) {
    TForm form(nullptr);
    TButton button(&form);
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] {
        ++clicks;
        throw EFOpenError("/m/SONG.MID", ENOENT);
    });
    form.show();
    AnswerMessageBox(Shown);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(Shown.Title, "Mac binaryheader kelpo");
    EXPECT_EQ(Shown.Text, "Cannot open file \"/m/SONG.MID\": No such file or directory.");
    EXPECT_EQ(Shown.Icon, QMessageBox::Critical);
    EXPECT_EQ(Shown.Buttons, 1);

    // The second click's box needs an answer of its own.
    AnswerMessageBox(Shown);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 2) << "the next event was handled";
}

TEST_F(ExceptionDisplay, FullStopIsAddedEvenAfterOne) {
    AnswerMessageBox(Shown);
    Application->ShowException(Exception("It ends in a full stop."));
    // The full stop is added even when the text already ends in one, giving "..".
    EXPECT_EQ(Shown.Text, "It ends in a full stop..");
}

// An error that comes while no window of ours is active (a timer, the start) still opens
// on the program's main window, not wherever a window without a parent would go.
TEST_F(ExceptionDisplay, WithNoActiveWindowTheBoxBelongsToTheMainForm) {
    TForm* main = nullptr;
    Application->CreateForm(main);
    // The test needs no active window before it starts.
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    QWidget* parent = nullptr;
    test::WhenModal([&parent](QWidget* modal) {
        // The parent is read before the click closes the box.
        parent = modal->parentWidget();
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
    });
    Application->ShowException(Exception("A failure"));
    EXPECT_EQ(parent, main);
    // The main form is removed, so later tests start without one.
    Application->DestroyForms();
}

TEST_F(ExceptionDisplay, TimerHandlerExceptionIsShown) {
    TTimer timer(nullptr);
    timer.SetInterval(10);
    int ticks = 0;
    timer.OnTimer = [&](QObject*) {
        // Only the first tick throws. The timer reaching three ticks shows that the error did not
        // stop it.
        if (++ticks == 1)
            throw EInOutError("tick failed");
    };
    AnswerMessageBox(Shown);
    RunUntil([&] { return ticks >= 3; });
    EXPECT_EQ(Shown.Text, "tick failed.");
    EXPECT_GE(ticks, 3) << "the timer goes on";
}

TEST_F(ExceptionDisplay, QueuedCallExceptionIsShown) {
    QObject context;
    // The call runs only once events are processed inside RunUntil.
    QMetaObject::invokeMethod(
        &context, [] { throw EInOutError("queued failed"); }, Qt::QueuedConnection);
    AnswerMessageBox(Shown);
    RunUntil([&] { return !Shown.Text.isEmpty(); });
    EXPECT_EQ(Shown.Text, "queued failed.");
}

TEST_F(ExceptionDisplay, DestructionNoticeExceptionIsShownAndTheFormStillGoes) {
    auto* form = new TForm(nullptr);
    auto* child = new TButton(form);
    bool childGone = false;
    QObject::connect(child, &QObject::destroyed, [&] { childGone = true; });
    // OnDestroy throws during the delete below; the box must still show and the child must still
    // be destroyed.
    form->OnDestroy = [](QObject*) { throw EFCreateError("/start/dir.hst", ENOENT); };
    AnswerMessageBox(Shown);
    delete form;
    EXPECT_EQ(Shown.Text, "Cannot create file \"/start/dir.hst\": No such file or directory.");
    EXPECT_TRUE(childGone);
}

TEST_F(ExceptionDisplay, AbortShowsNothing) {
    TForm form(nullptr);
    TButton button(&form);
    bool after = false;
    // No answer is registered, because EAbort must open no box.
    QObject::connect(&button, &QPushButton::clicked, [] { throw EAbort(); });
    form.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    // This is posted after the click, so its running shows that the loop went past the click's
    // handling.
    QTimer::singleShot(0, [&] { after = true; });
    RunUntil([&] { return after; });
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

struct TFailingForm : TForm {
    explicit TFailingForm(QWidget* owner) : TForm(owner) { throw EInOutError("no sequencer"); }
};

TEST(ApplicationForms, FailedCreationPutsTheReferenceBackToNull) {
    // form starts out pointing at itself, a value that is not null, so the test can see CreateForm
    // write nullptr back.
    TFailingForm* form = reinterpret_cast<TFailingForm*>(&form);
    EXPECT_THROW(Application->CreateForm(form), EInOutError);
    EXPECT_EQ(form, nullptr);
}

TEST(ApplicationForms, FirstFormIsTheMainFormAndClosingItEndsRun) {
    TForm* first = nullptr;
    TForm* second = nullptr;
    Application->CreateForm(first);
    Application->CreateForm(second);
    EXPECT_EQ(Application->MainForm(), first);
    // Closing the first form after 50 ms ends Run; the second form plays no part in this.
    QTimer::singleShot(50, [first] { first->close(); });
    Application->Run();
    EXPECT_FALSE(first->isVisible());
    Application->DestroyForms();
    EXPECT_EQ(Application->MainForm(), nullptr);
}

TEST(Components, CloseKindButtonClosesItsForm) {
    TForm form(nullptr);
    TBitBtn button(&form);
    button.SetKind(TBitBtn::bkClose);
    EXPECT_FALSE(button.icon().isNull());
    form.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
}

TEST(Components, RightClickAnywhereOpensTheFormsPopupMenu) {
    TForm form(nullptr);
    TPopupMenu menu(&form);
    TMenuItem item(&menu);
    item.SetCaption("About...");
    menu.addAction(&item);
    form.PopupMenu = &menu;
    auto* child = new QLabel("child", &form);
    form.show();
    // The event goes to the child label, so the menu must open over the form's children too.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2),
                            child->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(child, &event);
    EXPECT_TRUE(menu.isVisible());
    int clicked = 0;
    // The handler is set after the menu opens; trigger then calls it directly.
    item.OnClick = [&](QObject*) { ++clicked; };
    item.trigger();
    EXPECT_EQ(clicked, 1);
    menu.close();
}

TEST(Components, SpeedButtonShowsItsSecondImageWhileDisabledAndIgnoresClicks) {
    // A 32×16 picture: red on the left half, gray on the right. SetGlyph's 2 splits it into a
    // normal image and a disabled one.
    QPixmap glyph(32, 16);
    glyph.fill(Qt::red);
    {
        QPainter p(&glyph);
        p.fillRect(16, 0, 16, 16, Qt::gray);
    }
    TSpeedButton button(nullptr);
    button.SetGlyph(glyph, 2);
    button.SetHint("Convert");
    int clicks = 0;
    button.OnClick = [&](QObject*) { ++clicks; };
    button.show();
    EXPECT_EQ(button.toolTip(), "Convert");
    EXPECT_EQ(button.icon().pixmap(16, 16, QIcon::Disabled).toImage().pixelColor(8, 8),
              QColor(Qt::gray));
    EXPECT_EQ(button.icon().pixmap(16, 16, QIcon::Normal).toImage().pixelColor(8, 8),
              QColor(Qt::red));
    // The first click counts; the click after disabling must not, leaving 1.
    QTest::mouseClick(&button, Qt::LeftButton);
    button.setEnabled(false);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

TEST(Components, StatusBarPanelsKeepTheirWidthsAndTheLastReachesTheEdge) {
    TForm form(nullptr);
    // The bar fills the form's bottom 20 pixels, so a last panel that reaches the edge ends at 399
    // = 400 - 1.
    form.resize(400, 273);
    TStatusBar bar(&form);
    bar.setGeometry(0, 253, 400, 20);
    TStatusPanel& first = bar.Panels.Add();
    first.SetWidth(300);
    TStatusPanel& second = bar.Panels.Add();
    second.SetWidth(50);
    first.SetText("Ready");
    second.SetText("Time:");
    form.show();
    QApplication::processEvents();
    EXPECT_EQ(bar.Panels.Count(), 2u);
    EXPECT_EQ(first.geometry().left(), 0);
    EXPECT_EQ(first.width(), 300);
    EXPECT_GT(second.geometry().left(), first.geometry().right()) << "no overlap";
    EXPECT_EQ(second.geometry().right(), 399) << "the last panel reaches the right edge";
    EXPECT_GT(bar.GripWidth(), 0) << "a size grip";
    EXPECT_EQ(bar.Panels[0].Text(), "Ready");

    // 300 'W' characters are wider than 300 pixels.
    first.SetText(QString(300, QLatin1Char('W')));
    QApplication::processEvents();
    EXPECT_EQ(first.width(), 300) << "a long text does not widen its panel";
}

TEST(ApplicationTitle, CaptionsTheExceptionDisplayButNoWindowsTitle) {
    Application->SetTitle("Mac binaryheader kelpo");
    EXPECT_EQ(Application->Title(), "Mac binaryheader kelpo");
    // Qt appends a display name it was given to every window's title on X11 and Wayland.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName())
        << "no display name is set";
}

TEST(FirstActivation, RunsOnceWhenTheFormGetsTheFocus) {
    TForm form(nullptr);
    int activations = 0;
    form.OnActivate = [&](QObject*) { ++activations; };
    form.show();
    // 200 ms more than the wait, as a margin.
    QTest::qWait(TForm::FirstActivationWaitMs + 200);
    EXPECT_TRUE(form.isActiveWindow());
    EXPECT_EQ(activations, 1);
}

// Keeps every activation from a window, as an X server without a window manager does
// when nobody gives the window the focus.
class TNoFocus : public QObject {
protected:
    // Swallowing WindowActivate means the form is never activated.
    bool eventFilter(QObject*, QEvent* event) override {
        return event->type() == QEvent::WindowActivate;
    }
};

TEST(FirstActivation, RunsOnceAllTheSameWhenTheFocusNeverComes) {
    TForm form(nullptr);
    TNoFocus noFocus;
    form.installEventFilter(&noFocus);
    int activations = 0;
    form.OnActivate = [&](QObject*) { ++activations; };
    form.show();
    QApplication::processEvents();
    EXPECT_EQ(activations, 0) << "it waits a moment for the focus";
    QTest::qWait(TForm::FirstActivationWaitMs + 200);
    EXPECT_EQ(activations, 1);
    form.hide();
    form.show();
    QTest::qWait(TForm::FirstActivationWaitMs + 200);
    EXPECT_EQ(activations, 1) << "only the first showing is owed one";
}

struct TOnScreenCase {
    const char* Title;
    QRect Frame, Available;
    QPoint Expected;
};

// Expected positions: 100 + 273 going past 1024 gives y = 1024 - 273 = 751; 388 + 400 going past
// 640 gives x = 640 - 400 = 240; x = 1200 left of 1280 gives 1280.
const TOnScreenCase OnScreenCases[] = {
    {"FitsWhereDesigned", {388, 111, 400, 273}, {0, 0, 1280, 1024}, {388, 111}},
    {"DoubledOnAScreenOfHalfTheSize", {388, 111, 400, 273}, {0, 0, 640, 512}, {240, 111}},
    {"PastTheBottomMovesUp", {100, 900, 400, 273}, {0, 0, 1280, 1024}, {100, 751}},
    {"LargerThanTheScreenKeepsItsCornerOn", {388, 111, 900, 700}, {0, 0, 640, 512}, {0, 0}},
    {"LeftOfASecondScreenMovesIn", {1200, 50, 400, 273}, {1280, 30, 1024, 738}, {1280, 50}},
    {"AboveAPanelMovesDown", {20, 0, 400, 273}, {0, 28, 1280, 996}, {20, 28}},
};

class WindowPlacement : public testing::TestWithParam<TOnScreenCase> {};

TEST_P(WindowPlacement, KeepsTheWindowOnTheScreen) {
    const TOnScreenCase& c = GetParam();
    EXPECT_EQ(KeepOnScreen(c.Frame, c.Available), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowPlacement, testing::ValuesIn(OnScreenCases),
                         test::TCaseTitle());

class ClosePicture : public testing::TestWithParam<test::TPaletteCase> {};

TEST_P(ClosePicture, ReadsOnThePalette) {
    TBitBtn button(nullptr);
    button.SetKind(TBitBtn::bkClose);
    button.setPalette(GetParam().Make());
    const QImage picture = button.icon().pixmap(16, 16).toImage();
    // The close picture must stand out from the button colour by at least 100 on each palette.
    EXPECT_GE(test::MaxContrast(picture, picture.rect(), button.palette().color(QPalette::Button)),
              100);
}

INSTANTIATE_TEST_SUITE_P(Palettes, ClosePicture, testing::ValuesIn(test::Palettes),
                         test::TCaseTitle());

} // namespace
} // namespace sveltor
