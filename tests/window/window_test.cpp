// The two windows as real Qt widgets on the offscreen platform: lines and
// colours in the lists, the verbosity keys and the double-click switching
// as input events, icons, what a screen point shows, boxes that do not wait
// for their click, and windows kept on the screen.
//
// The screenshot in docs/ comes from the Screenshot test, run as
// ZARN_SCREENSHOT=docs/screenshot.png QT_QPA_PLATFORM=offscreen
// build/tests/test_window --gtest_filter='*Screenshot*'
#include "config/config_reader.h"
#include "platform/dde/dde.h"
#include "platform/window/window.h"
#include "shell/dde_bridge.h"
#include "shell/error_window.h"
#include "shell/log_window.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "core/log_print.h"
#include "core/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <QPushButton>
#include <QScreen>
#include <QScrollBar>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

using namespace zarn::config;
using namespace zarn::core;

using namespace platform;
using namespace zarn::shell;

namespace {

QListWidget* Widget(const char* title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == title)
            if (auto* list = qobject_cast<QListWidget*>(w)) return list;
    return nullptr;
}

// Where the program was started: a relative ZARN_SCREENSHOT is taken from there.
const std::filesystem::path start_dir = std::filesystem::current_path();

QImage IconImage(QWidget* w) { return w->windowIcon().pixmap(32, 32).toImage(); }

// Lets Qt deliver what is queued (shows, activations, repaints).
void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

class QtWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_window";
        static char* argv[] = {name, nullptr};
        ASSERT_TRUE(LoopInitWithWindows(argc, argv)) << WindowModuleError();
        WindowSystemInit();
        dir.Enter();
        DrvVisibile = 1;
        DrvPrimoPiano = 0;
        ZarnVerbose = 0;
        IsTxMessage = 0;
        PreviousMessageWasError = 0;
        ASSERT_TRUE(CreateMainWindow());
        main = Widget("zarndrv");
        status = Widget("Dde Error Messages");
        ASSERT_TRUE(main && status);
        Settle();
    }
    void TearDown() override {
        Hwnd m = hwndMain, s = hwndStatus;
        DestroyWindowProc(s);  // without their WM_DESTROY, which ends the loop
        DestroyWindowProc(m);
        Windows().Destroy(s);
        Windows().Destroy(m);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Settle();
    }
    TempDir dir;
    QListWidget* main = nullptr;
    QListWidget* status = nullptr;
};

TEST_F(QtWindowTest, LogLinesAppearInTheListWithTheirColours) {
    SendCommand(CmdLogText, "first\tline\nsecond");
    SendCommand(CmdTxFollows, nullptr);
    SendCommand(CmdLogText, "sent");
    ASSERT_EQ(main->count(), 3);
    EXPECT_EQ(main->item(0)->text(), "first   line");
    EXPECT_EQ(main->item(1)->text(), "second");
    EXPECT_EQ(main->item(0)->foreground().color(), QColor(0, 0, 0));
    EXPECT_EQ(main->item(2)->foreground().color(), QColor(255, 0, 0));
    EXPECT_EQ(main->currentRow(), 2);  // the newest is selected
    // Fixed-pitch as drawn: every glyph of the log has the width of 'W'.
    for (QListWidget* w : {main, status}) {
        QFontMetrics m(w->font());
        for (QChar c : QStringLiteral("il.:0M|<> m_[]"))
            EXPECT_EQ(m.horizontalAdvance(c), m.horizontalAdvance(QLatin1Char('W')))
                << w->windowTitle().toStdString() << " '" << QString(c).toStdString() << "' in "
                << QFontInfo(w->font()).family().toStdString();
    }

    for (int i = 0; i < 120; ++i) SendCommand(CmdLogText, std::to_string(i).c_str());
    EXPECT_EQ(main->count(), 100);
    EXPECT_EQ(main->item(0)->text(), "20");
    EXPECT_EQ(main->currentRow(), 99);
}

TEST_F(QtWindowTest, NumberedMessagesAsTheLogShowsThem) {
    ConfigRec.Verboso = 1;
    SetNumberedMessagesSwitch(&ConfigRec.Verboso);
    ZarnVerbose = 3;
    PrintVideo(17, "/OK", LOG_INFO);  // empty text, "TX: ", the message, "\n"
    PrintVideo(18, "X.", LOG_ERR);
    ConfigRec.Verboso = 0;
    PrintVideo(13, "", LOG_INFO);  // switched off
    QStringList shown;
    for (int i = 0; i < main->count(); ++i) shown << main->item(i)->text();
    EXPECT_EQ(shown, (QStringList{"TX: ", "/OK<13>", "", "Errore nella funzione:  X."}));
}

TEST_F(QtWindowTest, DigitKeysOfTheMainKeyboardSetTheVerbosity) {
    // Lines that start with the digits: the list's type-ahead would jump there.
    for (const char* l : {"alpha", "0 zero", "1 one", "2 two", "3 beta", "4 four", "5 gamma"}) SendCommand(CmdLogText, l);
    main->activateWindow();
    main->setFocus();
    for (int digit : {3, 0, 1, 2, 4, 5}) {
        main->setCurrentRow(0);
        QTest::keyClick(main, Qt::Key(Qt::Key_0 + digit));
        EXPECT_EQ(ZarnVerbose, digit);
        // Its log line is the newest and selected; type-ahead would have gone
        // on to the line that starts with the digit.
        EXPECT_EQ(main->currentRow(), main->count() - 1) << "the verbosity key " << digit << " moved the selection";
        EXPECT_EQ(main->item(main->count() - 1)->text(),
                  QString("Cambio Verbosita' (ammessi da 0 a 5)    Attuale Livello: %1").arg(digit));
    }
    QTest::keyClick(main, Qt::Key_3);
    ASSERT_EQ(ZarnVerbose, 3);
    int lines = main->count();
    QTest::keyClick(main, Qt::Key_5, Qt::KeypadModifier);  // keypad: not a verbosity key
    QTest::keyClick(main, Qt::Key_7);
    EXPECT_EQ(ZarnVerbose, 3);
    EXPECT_EQ(main->count(), lines);
}

TEST_F(QtWindowTest, DoubleClicksSwitchBetweenTheWindows) {
    AppendErrorLine("old error", LOG_ERR);
    AppendErrorLine("last error", LOG_ERR);
    EXPECT_FALSE(status->isVisible());

    QTest::mouseDClick(main->viewport(), Qt::LeftButton);
    Settle();
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->currentRow(), 1);  // its last line selected
    EXPECT_EQ(Windows().Focus(), hwndStatus);

    QTest::mouseDClick(status->viewport(), Qt::LeftButton);
    Settle();
    EXPECT_FALSE(status->isVisible());
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(Windows().Focus(), hwndMain);

    Windows().SetFocus(hwndStatus);
    Settle();
    QTest::mouseDClick(status->viewport(), Qt::RightButton);
    EXPECT_EQ(status->count(), 0);
    EXPECT_TRUE(status->isVisible());  // a right double-click only empties it
}

TEST_F(QtWindowTest, AnErrorBringsUpTheErrorWindowInRed) {
    HandleDdeError(0);  // an instance never opened
    Settle();
    ASSERT_EQ(status->count(), 1);
    EXPECT_TRUE(status->item(0)->text().startsWith("Dde not initialised! "));
    EXPECT_EQ(status->item(0)->foreground().color(), QColor(255, 0, 0));
    EXPECT_TRUE(status->isVisible());
    // The error window has no close box.
    EXPECT_FALSE(status->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(main->windowFlags() & Qt::WindowCloseButtonHint);
}

TEST_F(QtWindowTest, IconsFollowReceivedAndSentLines) {
    QImage idle = IconImage(main);
    SendCommand(CmdLogText, "rx");
    QImage rx = IconImage(main);
    SendCommand(CmdTxFollows, nullptr);
    SendCommand(CmdLogText, "tx");
    QImage tx = IconImage(main);
    EXPECT_NE(idle, rx);
    EXPECT_NE(rx, tx);
    EXPECT_NE(idle, tx);
    for (int i = 0; i < 50; ++i) TimerTick();
    EXPECT_EQ(IconImage(main), idle);
}

TEST_F(QtWindowTest, PartlyVisibleWhenACornerOrTheCentreShowsTheWindow) {
    main->showNormal();
    main->move(10, 10);
    Settle();
    EXPECT_EQ(IsWindowPartiallyVisible(hwndMain), 1);
    main->hide();
    Settle();
    EXPECT_EQ(IsWindowPartiallyVisible(hwndMain), 0);
}

// The boxes on screen.
std::vector<QMessageBox*> Boxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w))
            if (box->isVisible()) boxes.push_back(box);
    return boxes;
}

TEST_F(QtWindowTest, ABoxDoesNotWaitForItsClickAndStaysUntilConfirmed) {
    for (const char* text : {"Cannot connect with server!", "Cannot connect with server!", "Timeout modem!"})
        EXPECT_EQ(Windows().MessageBox(hwndMain, text, "zarndrv", MB_ICONEXCLAMATION), IDOK);
    Settle();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    std::vector<QMessageBox*> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u) << "the same box twice is one box";
    EXPECT_EQ(boxes[0]->windowTitle(), "zarndrv");
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Warning);
    // The windows still take their keys.
    QTest::keyClick(main, Qt::Key_2);
    EXPECT_EQ(ZarnVerbose, 2);

    boxes[0]->button(QMessageBox::Ok)->click();
    Settle();
    ASSERT_EQ(Boxes().size(), 1u);
    // Awaiting the boxes ends when the last is confirmed.
    QTimer::singleShot(0, [] { Boxes().at(0)->button(QMessageBox::Ok)->click(); });
    Windows().AwaitBoxes();
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(QtWindowTest, AwaitingTheBoxesEndsOnSigterm) {
    Windows().MessageBox(hwndMain, "Could not initialize server!", "zarndrv", MB_OK);
    QTimer::singleShot(0, [] { raise(SIGTERM); });
    Windows().AwaitBoxes();
    EXPECT_TRUE(Boxes().empty());
}

bool OnItsScreen(QWidget* w) { return w->screen()->availableGeometry().contains(w->frameGeometry()); }

std::string Where(QWidget* w) {
    QRect f = w->frameGeometry(), a = w->screen()->availableGeometry();
    return std::to_string(f.left()) + "," + std::to_string(f.top()) + " " + std::to_string(f.width()) + "x" +
           std::to_string(f.height()) + " on " + std::to_string(a.width()) + "x" + std::to_string(a.height());
}

TEST_F(QtWindowTest, TheWindowsFrameIncludedLieWithinTheScreen) {
    // The layout's rectangle reaches past the screen's bottom edge.
    int w = 0, h = 0;
    Windows().ScreenSize(&w, &h);
    ASSERT_GT(MainWindowRect(w, h, Windows().CaptionHeight()).bottom, main->screen()->availableGeometry().bottom() + 1);
    EXPECT_TRUE(OnItsScreen(main)) << Where(main);
    EXPECT_GT(main->height(), h / 5) << "kept its size";

    // Shown again after it was put off the screen, and larger than it.
    main->hide();
    main->setGeometry(w - 40, h - 30, w + 100, h + 100);
    Windows().Show(hwndMain, SW_SHOWNORMAL);
    Settle();
    EXPECT_TRUE(OnItsScreen(main)) << Where(main);
    // Restored after it was minimised (the driver's start without VISIBILE).
    Windows().Show(hwndMain, SW_SHOWMINIMIZED);
    Settle();
    main->setGeometry(w - 40, h - 30, 300, 200);
    main->showNormal();
    Settle();
    EXPECT_TRUE(OnItsScreen(main)) << Where(main);

    HandleDdeError(0);  // an error brings up the error window
    Settle();
    ASSERT_TRUE(status->isVisible());
    EXPECT_TRUE(OnItsScreen(status)) << Where(status);
}

// VISIBILE as config.neb gives it: absent or 0 starts the main window
// minimised (once it is on the screen, so that no window manager can drop
// it), non-zero shown normally; a window the operator restores stays so.
TEST_F(QtWindowTest, VisibileAbsentOrZeroStartsMinimised) {
    const struct {
        const char* config;
        bool minimised;
    } cases[] = {
        {"", true},
        {"VISIBILE = 0\n", true},
        {"VISIBILE = 1\n", false},
        {"visibile = 7\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        TearDown();
        WriteFileBytes("config.neb", std::string("COM = 1,9600,E,7,1\n") + c.config);
        ReadDisplaySettings();
        ASSERT_TRUE(CreateMainWindow());
        main = Widget("zarndrv");
        ASSERT_TRUE(main);
        Settle();
        EXPECT_TRUE(main->isVisible());
        EXPECT_EQ(main->isMinimized(), c.minimised);
        EXPECT_EQ(Windows().IsMinimized(hwndMain), c.minimised);
        if (!c.minimised) continue;
        main->showNormal();  // the operator restores it
        SendCommand(CmdLogText, "a line");
        Settle();
        EXPECT_FALSE(main->isMinimized());
    }
}

// Every log line can be read whole in a window narrower than it: no line
// ends in an ellipsis, and the horizontal scroll bar reaches its end,
// whatever the first line's length.
TEST_F(QtWindowTest, ALineWiderThanTheWindowScrollsIntoView) {
    const std::string wide = "Porta seriale /dev/ttyUSB0 aperta: 9600 baud, parita' E, 7 bit di dati, 1 di";
    for (int width : {120, 300, 600}) {
        SCOPED_TRACE(width);
        Windows().Reset(hwndMain);
        nMessaggiVisualizzati = 0;
        main->resize(width, 200);
        SendCommand(CmdLogText, "short");
        Settle();  // laid out before the wide line comes, as at the start-up
        SendCommand(CmdLogText, wide.c_str());
        Settle();
        QListWidgetItem* item = main->item(1);
        ASSERT_TRUE(item);
        const int text_width = QFontMetrics(main->font()).horizontalAdvance(QString::fromStdString(wide));
        EXPECT_EQ(main->textElideMode(), Qt::ElideNone);
        EXPECT_GE(main->visualItemRect(item).width(), text_width);
        QScrollBar* bar = main->horizontalScrollBar();
        if (text_width > main->viewport()->width()) {
            EXPECT_GE(bar->maximum() + main->viewport()->width(), text_width);
            bar->setValue(bar->maximum());
            Settle();
            EXPECT_LE(main->visualItemRect(item).right(), main->viewport()->width() + 1) << "the line's end is in view";
        }
    }
}

TEST(FitWithin, MovesAndCutsAWindowIntoTheArea) {
    const Rect area{0, 0, 800, 600};
    const struct {
        const char* what;
        Rect frame, fitted;
    } cases[] = {
        {"inside", {10, 20, 300, 200}, {10, 20, 300, 200}},
        {"exactly the area", {0, 0, 800, 600}, {0, 0, 800, 600}},
        {"past the bottom by its frame", {200, 428, 801, 602}, {199, 426, 800, 600}},
        {"past the right", {700, 10, 900, 110}, {600, 10, 800, 110}},
        {"above and left", {-50, -30, 150, 70}, {0, 0, 200, 100}},
        {"taller than the area", {100, 100, 300, 900}, {100, 0, 300, 600}},
        {"larger both ways", {-10, -10, 2000, 2000}, {0, 0, 800, 600}},
        {"empty", {900, 700, 900, 700}, {800, 600, 800, 600}},
        {"inverted", {300, 300, 200, 200}, {300, 300, 300, 300}},
        {"far out, no overflow", {2147483000, 2147483000, 2147483600, 2147483600}, {200, 0, 800, 600}},
    };
    for (const auto& c : cases) {
        Rect r = FitWithin(c.frame, area);
        EXPECT_TRUE(r.left == c.fitted.left && r.top == c.fitted.top && r.right == c.fitted.right &&
                    r.bottom == c.fitted.bottom)
            << c.what << ": " << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
    // An area with a panel at the top: its origin is not 0.
    Rect r = FitWithin({0, 0, 400, 300}, {0, 30, 800, 600});
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.bottom, 330);
    // No area known: left as it is.
    r = FitWithin({-5, -5, 10, 10}, {0, 0, 0, 0});
    EXPECT_EQ(r.left, -5);
    EXPECT_EQ(r.right, 10);
}

TEST_F(QtWindowTest, ClosingTheMainWindowRunsTheShutdown) {
    RegisterDdeServer();  // what the shutdown withdraws (idInst not opened: reported)
    main->close();        // the window's close command
    Settle();
    EXPECT_TRUE(LoopQuitRequested());
    EXPECT_FALSE(IsWindowProc(hwndMain));
    EXPECT_FALSE(IsWindowProc(hwndStatus));
    EXPECT_EQ(Deconnecting, 1);
    EXPECT_EQ(Widget("zarndrv"), nullptr);
}

// Both windows with some traffic, drawn as the offscreen platform draws
// them, side by side under their titles.
TEST_F(QtWindowTest, Screenshot) {
    const char* lines[] = {
        "DUZUDOV: Programma di comunicazione tra PC e Terminali Versione 3.05",
        "Consente il trasferimento del software e degli archivi",
        "da e verso i terminali tramite la libreria ZARN",
        "Trasmette i messaggi interattivi tramite protocollo DDE.",
        "... OK: Linea di comunicazione aperta *** ATTIVARE I TERMINALI ***",
        "Cambio Verbosita' (ammessi da 0 a 5)    Attuale Livello: 4",
        "\nRx #1  [3]: <3A\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01>",
    };
    for (const char* l : lines) SendCommand(CmdLogText, l);
    SendCommand(CmdTxFollows, nullptr);
    SendCommand(CmdLogText, "TX[3]: HELLO");
    SendCommand(CmdLogText, "\nRx #2  [12]: <<B.1>");
    AppendErrorLine("Conversation not established! 05/03/1998  9:07:02", LOG_ERR);
    AppendErrorLine("Nessun errore presente 05/03/1998  9:07:03", LOG_NOTICE);

    main->showNormal();
    status->showNormal();
    main->resize(620, 300);
    status->resize(460, 300);
    Settle();
    QImage a = main->grab().toImage(), b = status->grab().toImage();
    const int title = 24, gap = 10;
    QImage shot(a.width() + gap + b.width(), title + std::max(a.height(), b.height()), QImage::Format_RGB32);
    shot.fill(QColor(90, 90, 110));
    QPainter p(&shot);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, a.width(), title), Qt::AlignCenter, main->windowTitle());
    p.drawText(QRect(a.width() + gap, 0, b.width(), title), Qt::AlignCenter, status->windowTitle());
    p.drawImage(0, title, a);
    p.drawImage(a.width() + gap, title, b);
    p.end();

    // Text was drawn: dark pixels (black lines) and red ones (sent line, errors).
    int dark = 0, red = 0;
    for (int y = title; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            QColor c = shot.pixelColor(x, y);
            if (c.red() < 80 && c.green() < 80 && c.blue() < 80) ++dark;
            if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
        }
    EXPECT_GT(dark, 500);
    EXPECT_GT(red, 100);

    const char* out = std::getenv("ZARN_SCREENSHOT");
    std::string path = out && *out ? (start_dir / out).string() : dir.file("screenshot.png");
    ASSERT_TRUE(shot.save(QString::fromStdString(path))) << path;
}

}  // namespace
