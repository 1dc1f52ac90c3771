// Windows on Qt Widgets: each list window is a top-level QListWidget whose
// input goes to the window procedure of its handle before Qt's own handling.
#include "platform/window/window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QListWidget>
#include <QMargins>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include <map>
#include <vector>

namespace platform {
namespace {

class QtWindows;
// Lets the event handlers of ListWindow reach the focus bookkeeping in QtWindows. It is set once,
// by QtWindowSystem, and is null until then, so the handlers test it.
QtWindows* the_system = nullptr;

// True when every glyph the log shows has one width: whatever the font
// database says about a family, only measuring tells (a family may claim to
// be fixed-pitch and fall back to a proportional one, or the reverse).
bool MeasuresFixed(const QFont& f) {
    QFontMetrics m(f);
    const int w = m.horizontalAdvance(QLatin1Char('W'));
    if (w <= 0) return false;
    for (QChar c : QStringLiteral("il.:0M|<> m_[]"))
        if (m.horizontalAdvance(c) != w) return false;
    return true;
}

// The log window's font: the system's fixed font if it measures fixed, else
// the first family of the font database that does.
QFont LogFont() {
    static const QFont chosen = [] {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        if (MeasuresFixed(f)) return f;
        QFont hinted(f);
        hinted.setStyleHint(QFont::TypeWriter);
        hinted.setFamily(QStringLiteral("monospace"));
        if (MeasuresFixed(hinted)) return hinted;
        for (const QString& family : QFontDatabase::families()) {
            QFont candidate(family, f.pointSize() > 0 ? f.pointSize() : 10);
            if (MeasuresFixed(candidate)) return candidate;
        }
        return f;  // none measures fixed: the system's choice
    }();
    return chosen;
}

// Key codes of the old keyboard interface for what the driver looks at.
int VirtualKey(const QKeyEvent* e) {
    int k = e->key();
    bool keypad = (e->modifiers() & Qt::KeypadModifier) != 0;
    // Qt's codes for digits and letters equal ASCII, so they pass unchanged: 5 on the main
    // keyboard gives 0x35, 5 on the keypad 0x60 + 5 = 0x65. Shift does not matter for letters, as
    // Qt reports the capital's code for the key either way.
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return keypad ? VK_NUMPAD0 + (k - Qt::Key_0) : k;
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return k;
    return VK_OTHER;
}

// The reverse of Rgb: red sits in the lowest byte, so 0x000000FF is pure red.
QColor FromRgb(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// The three icons: a small terminal screen, plain when idle, with a green
// arrow coming in for a received line, a red arrow going out for a sent one.
QIcon DrawIcon(IconId id) {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(QColor(200, 200, 200));
    p.drawRoundedRect(3, 3, 26, 20, 3, 3);
    p.setBrush(QColor(30, 60, 30));
    p.drawRect(7, 7, 18, 12);
    p.setBrush(QColor(120, 120, 120));
    p.drawRect(10, 25, 12, 4);
    if (id != Icon0) {
        QColor c = id == IconRx ? QColor(0, 170, 0) : QColor(220, 0, 0);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        QPolygon arrow;
        if (id == IconRx)  // pointing down, into the PC
            arrow << QPoint(16, 19) << QPoint(10, 11) << QPoint(14, 11) << QPoint(14, 7) << QPoint(18, 7)
                  << QPoint(18, 11) << QPoint(22, 11);
        else  // pointing up, out to the line
            arrow << QPoint(16, 7) << QPoint(10, 15) << QPoint(14, 15) << QPoint(14, 19) << QPoint(18, 19)
                  << QPoint(18, 15) << QPoint(22, 15);
        p.drawPolygon(arrow);
    }
    // Painting must be over before the pixmap is handed to the icon.
    p.end();
    return QIcon(pm);
}

class ListWindow : public QListWidget {
public:
    ListWindow(Hwnd hwnd, QWidget* owner) : QListWidget(owner), hwnd_(hwnd) {
        frame_watch_.setInterval(50);
        QObject::connect(&frame_watch_, &QTimer::timeout, this, [this] { LookAtFrame(); });
    }
    Hwnd hwnd() const { return hwnd_; }

    // A window's first show minimised: an initial iconic state is a hint
    // that window managers and Wayland compositors may drop (the window
    // then opens normal). It is shown normally and minimised once it is
    // on the screen, which then works everywhere.
    void ShowFirstMinimised() {
        create();
        if (QWindow* win = windowHandle()) {
            minimise_when_exposed_ = true;
            win->installEventFilter(this);
        }
        showNormal();
        if (!minimise_when_exposed_) return;
        if (QWindow* win = windowHandle(); win && win->isExposed()) MinimiseNow();
    }
    // Any later show decides for itself.
    void ForgetFirstMinimise() { minimise_when_exposed_ = false; }

    unsigned capacity = 0;
    // Text held, one extra per line, kept by Insert, Delete and Reset of QtWindows and compared
    // there with capacity.
    unsigned bytes = 0;
    IconId icon = Icon0;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (minimise_when_exposed_ && e->type() == QEvent::Expose && o == windowHandle() && windowHandle()->isExposed())
            QTimer::singleShot(0, this, [this] {
                if (minimise_when_exposed_) MinimiseNow();
            });
        return QListWidget::eventFilter(o, e);
    }
    void keyPressEvent(QKeyEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override {
        SendMessage(hwnd_, WM_MOUSEMOVE, 0, nullptr);
        QListWidget::mouseMoveEvent(e);
    }
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void resizeEvent(QResizeEvent* e) override {
        SendMessage(hwnd_, WM_SIZE, 0, nullptr);
        QListWidget::resizeEvent(e);
    }
    void closeEvent(QCloseEvent* e) override {
        // The procedure decides: the main window shuts the driver down.
        e->ignore();
        SendMessage(hwnd_, WM_CLOSE, 0, nullptr);
    }
    void showEvent(QShowEvent* e) override {
        QListWidget::showEvent(e);
        StartFitting();
    }

private:
    // The window with its frame on the screen's available area, as it is
    // shown (restored from the task bar too), and again once the window
    // manager has put its frame around it: the frame's size is known only
    // then, and no event says so, so after the show it is looked at until a
    // frame is there (a screen without a window manager has none: a few
    // seconds). Where the operator moves the window later is his choice.
    void FitOnScreen();
    void StartFitting() {
        FitOnScreen();
        frame_looks_ = 0;
        frame_watch_.start();
    }
    void LookAtFrame() {
        if (!isVisible() || isMinimized() || ++frame_looks_ >= kFrameLooks) {
            frame_watch_.stop();
            return;
        }
        if (FrameMargins() != fitted_margins_) FitOnScreen();
        if (!fitted_margins_.isNull()) frame_watch_.stop();
    }
    // Asked of the window itself: the frame strut a widget keeps is not
    // brought up to date when the window manager puts its frame around it.
    QMargins FrameMargins() const { return windowHandle() ? windowHandle()->frameMargins() : QMargins(); }

    void MinimiseNow() {
        minimise_when_exposed_ = false;
        if (windowHandle()) windowHandle()->removeEventFilter(this);
        showMinimized();
    }

    static constexpr int kFrameLooks = 100;  // every 50 ms: 5 s after the show
    bool minimise_when_exposed_ = false;
    Hwnd hwnd_;
    QMargins fitted_margins_{-1, -1, -1, -1};  // none yet
    QTimer frame_watch_;
    int frame_looks_ = 0;
};

void ListWindow::FitOnScreen() {
    QScreen* s = screen();
    if (!s) return;
    const QMargins m = FrameMargins();
    fitted_margins_ = m;
    const QRect g = geometry(), a = s->availableGeometry();
    const QRect f = g.marginsAdded(m);
    const Rect frame{f.left(), f.top(), f.left() + f.width(), f.top() + f.height()};
    const Rect fitted = FitWithin(frame, Rect{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()});
    if (fitted.left == frame.left && fitted.top == frame.top && fitted.right == frame.right &&
        fitted.bottom == frame.bottom)
        return;
    setGeometry(fitted.left + m.left(), fitted.top + m.top(), fitted.right - fitted.left - m.left() - m.right(),
                fitted.bottom - fitted.top - m.top() - m.bottom());
}

class QtWindows : public WindowSystem {
public:
    QtWindows() {
        // The driver ends by its own shutdown, not when Qt sees no window.
        QApplication::setQuitOnLastWindowClosed(false);
        icons_[Icon0] = DrawIcon(Icon0);
        icons_[IconRx] = DrawIcon(IconRx);
        icons_[IconTx] = DrawIcon(IconTx);
    }

    bool Create(Hwnd hwnd, const ListWindowSpec& layout) override {
        if (!IsWindowProc(hwnd) || windows_.count(hwnd)) return false;
        ListWindow* owner = Find(layout.owner);
        auto* w = new ListWindow(hwnd, owner);
        Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint;
        if (layout.system_menu)
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        else
            flags |= Qt::CustomizeWindowHint;
        w->setWindowFlags(flags);
        w->setWindowTitle(QString::fromLatin1(layout.title ? layout.title : ""));
        w->setFont(LogFont());
        w->setSelectionMode(QAbstractItemView::SingleSelection);
        // Every line readable whole: none ends in an ellipsis, each is as
        // wide as its own text (not the first line's), and the horizontal
        // scroll bar reaches the end of the widest.
        w->setTextElideMode(Qt::ElideNone);
        w->setUniformItemSizes(false);
        w->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        w->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        w->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        w->setMouseTracking(true);
        w->viewport()->setMouseTracking(true);
        w->capacity = layout.capacity;
        w->setWindowIcon(icons_[Icon0]);
        w->move(layout.rect.left, layout.rect.top);
        w->resize(layout.rect.right - layout.rect.left, layout.rect.bottom - layout.rect.top);
        windows_[hwnd] = {w, layout.owner};
        return true;
    }

    void Destroy(Hwnd hwnd) override {
        auto it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        std::vector<Hwnd> owned;
        // Collected before any is destroyed, as the nested calls erase entries from the map being
        // walked.
        for (auto& [h, e] : windows_)
            if (e.owner == hwnd) owned.push_back(h);
        for (Hwnd h : owned) Destroy(h);
        // Cleared before the window is hidden: the focus-out event that hiding can cause then
        // finds another value in NoteFocusLost and sends nothing to a procedure that is gone.
        if (focus_ == hwnd) focus_ = 0;
        SendMessage(hwnd, WM_DESTROY, 0, nullptr);
        // The procedure may have destroyed this window again from within WM_DESTROY, so the old
        // iterator cannot be trusted and the entry is looked up anew.
        it = windows_.find(hwnd);
        if (it == windows_.end()) return;
        // Copied out because erasing the entry destroys the one in the map. The copy turns null by
        // itself if Qt deletes the widget meanwhile.
        QPointer<ListWindow> w = it->second.widget;
        windows_.erase(it);
        DestroyWindowProc(hwnd);
        if (w) {
            w->hide();
            w->deleteLater();  // may be inside one of its own events
        }
    }

    bool Exists(Hwnd hwnd) override { return Find(hwnd) != nullptr; }

    int Insert(Hwnd hwnd, int pos, const char* text) override {
        ListWindow* w = Find(hwnd);
        if (!w) return LB_ERR;
        QByteArray bytes(text ? text : "");
        // The text is taken as Latin-1, one character per byte, so this count equals the one
        // Delete takes off from the item's text: four characters add 5 and later remove 5.
        unsigned need = unsigned(bytes.size()) + 1;
        // Filling the capacity exactly is allowed; one byte more is refused before anything is
        // changed.
        if (w->capacity && w->bytes + need > w->capacity) return LB_ERRSPACE;
        int n = w->count();
        if (pos < 0 || pos > n) pos = n;
        auto* item = new QListWidgetItem(QString::fromLatin1(bytes));
        // The colour is fixed in the item here; later answers of the procedure affect new lines
        // only.
        item->setForeground(FromRgb(uint32_t(SendMessage(hwnd, WM_CTLCOLOR, 0, nullptr))));
        // From here the list owns the item and deletes it with itself or on clear.
        w->insertItem(pos, item);
        w->bytes += need;
        return pos;
    }

    int Delete(Hwnd hwnd, int pos) override {
        ListWindow* w = Find(hwnd);
        if (!w || pos < 0 || pos >= w->count()) return LB_ERR;
        // Taking the item out passes its ownership back to this method, so it is deleted here,
        // after its text has been measured.
        QListWidgetItem* item = w->takeItem(pos);
        w->bytes -= unsigned(item->text().size()) + 1;
        delete item;
        return w->count();
    }

    void Reset(Hwnd hwnd) override {
        if (ListWindow* w = Find(hwnd)) {
            w->clear();
            w->bytes = 0;
        }
    }

    int Count(Hwnd hwnd) override {
        ListWindow* w = Find(hwnd);
        return w ? w->count() : LB_ERR;
    }

    std::string Text(Hwnd hwnd, int pos) override {
        ListWindow* w = Find(hwnd);
        if (!w || pos < 0 || pos >= w->count()) return {};
        return w->item(pos)->text().toLatin1().toStdString();
    }

    uint32_t LineColour(Hwnd hwnd, int pos) override {
        ListWindow* w = Find(hwnd);
        if (!w || pos < 0 || pos >= w->count()) return 0;
        QColor c = w->item(pos)->foreground().color();
        return Rgb(unsigned(c.red()), unsigned(c.green()), unsigned(c.blue()));
    }

    int SetSelection(Hwnd hwnd, int pos) override {
        ListWindow* w = Find(hwnd);
        if (!w || pos < 0 || pos >= w->count()) return LB_ERR;
        // In single selection mode, making a row current also selects it. The scroll then brings
        // it into view.
        w->setCurrentRow(pos);
        w->scrollToItem(w->item(pos));
        return pos;
    }

    int Selection(Hwnd hwnd) override {
        ListWindow* w = Find(hwnd);
        if (!w) return LB_ERR;
        int r = w->currentRow();
        return r < 0 ? LB_ERR : r;
    }

    void SetRedraw(Hwnd hwnd, bool on) override {
        // While updates are off, lines can be changed in bulk without a paint for each; switching
        // them on again makes Qt repaint the window.
        if (ListWindow* w = Find(hwnd)) w->setUpdatesEnabled(on);
    }

    void Show(Hwnd hwnd, int sw) override {
        ListWindow* w = Find(hwnd);
        if (!w) return;
        const bool first = !w->testAttribute(Qt::WA_WState_ExplicitShowHide);
        if (sw == SW_SHOWMINIMIZED && first) {
            w->ShowFirstMinimised();
            return;
        }
        w->ForgetFirstMinimise();
        switch (sw) {
        case SW_HIDE: w->hide(); break;
        case SW_SHOWNORMAL: w->showNormal(); break;
        case SW_SHOWMINIMIZED: w->showMinimized(); break;
        case SW_SHOWNOACTIVATE:
            w->setAttribute(Qt::WA_ShowWithoutActivating, true);
            if (w->isMinimized())
                w->showMinimized();
            else
                w->show();
            w->setAttribute(Qt::WA_ShowWithoutActivating, false);
            break;
        default: break;
        }
    }

    bool IsVisible(Hwnd hwnd) override {
        ListWindow* w = Find(hwnd);
        return w && w->isVisible();
    }

    bool IsMinimized(Hwnd hwnd) override {
        ListWindow* w = Find(hwnd);
        return w && w->isMinimized();
    }

    void Update(Hwnd hwnd) override {
        // Paints before returning, unlike the update() in RefreshIcon, which leaves the painting
        // to the event loop.
        if (ListWindow* w = Find(hwnd)) w->repaint();
    }

    void RefreshIcon(Hwnd hwnd) override {
        if (ListWindow* w = Find(hwnd)) {
            w->setWindowIcon(icons_[w->icon]);
            w->update();
        }
    }

    void SetIcon(Hwnd hwnd, IconId icon) override {
        if (ListWindow* w = Find(hwnd)) {
            w->icon = icon;
            w->setWindowIcon(icons_[icon]);
        }
    }

    IconId Icon(Hwnd hwnd) override {
        ListWindow* w = Find(hwnd);
        return w ? w->icon : Icon0;
    }

    bool WindowRect(Hwnd hwnd, Rect* r) override {
        ListWindow* w = Find(hwnd);
        if (!w) return false;
        // The frame is included, title bar and borders too, not just the list area.
        QRect g = w->frameGeometry();
        *r = Rect{g.left(), g.top(), g.right(), g.bottom()};
        return true;
    }

    void Touch(Hwnd hwnd) override {
        if (ListWindow* w = Find(hwnd)) w->move(w->pos());
    }

    Hwnd WindowFromPoint(int x, int y) override {
        // Gives null where no window of this program lies, and may give one that is not a list,
        // such as a message box; both end in 0. The test of e.widget in the loop keeps an entry
        // whose widget is gone from matching that null.
        QWidget* top = QApplication::topLevelAt(QPoint(x, y));
        for (auto& [h, e] : windows_)
            if (e.widget && e.widget == top) return h;
        return 0;
    }

    void SetFocus(Hwnd hwnd) override {
        ListWindow* w = Find(hwnd);
        if (!w) return;
        // Done before Qt activates the window, so the focus-in event that follows finds the focus
        // already noted and WM_SETFOCUS is not sent twice. A hidden window gets the message too,
        // and may show itself in time for the check below.
        NoteFocus(hwnd);
        w = Find(hwnd);  // the procedure may have ended it
        if (w && w->isVisible()) {
            w->activateWindow();
            w->setFocus(Qt::OtherFocusReason);
        }
    }

    Hwnd Focus() override { return focus_; }

    // The window with the keyboard focus changes: the old one hears it first.
    void NoteFocus(Hwnd hwnd) {
        if (focus_ == hwnd) return;
        Hwnd old = focus_;
        // Changed before the messages, so both procedures see the new focus if they ask.
        focus_ = hwnd;
        if (old) SendMessage(old, WM_KILLFOCUS, 0, nullptr);
        if (hwnd) SendMessage(hwnd, WM_SETFOCUS, 0, nullptr);
    }

    void NoteFocusLost(Hwnd hwnd) {
        // A focus-out event that arrives after NoteFocus has moved on to another window is dropped
        // here; the old window has already had its WM_KILLFOCUS.
        if (focus_ != hwnd) return;
        focus_ = 0;
        SendMessage(hwnd, WM_KILLFOCUS, 0, nullptr);
    }

    void SetArrowCursor(Hwnd hwnd) override {
        if (ListWindow* w = Find(hwnd)) ApplyCursor(w);
    }

    int ShowCursor(bool show) override {
        cursor_count_ += show ? 1 : -1;
        // The count is one for the whole program, so each change is applied to all the windows
        // there are.
        for (auto& [h, e] : windows_)
            if (e.widget) ApplyCursor(e.widget);
        return cursor_count_;
    }

    int MessageBox(Hwnd, const char* text, const char* title, int type) override {
        const QString t = QString::fromLatin1(title ? title : ""), m = QString::fromLatin1(text ? text : "");
        std::erase_if(boxes_, [](const QPointer<QMessageBox>& b) { return !b; });
        for (const QPointer<QMessageBox>& b : boxes_)
            if (b->isVisible() && b->windowTitle() == t && b->text() == m) {
                b->raise();
                b->activateWindow();
                return IDOK;
            }
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        if ((type & 0xF0) == MB_ICONEXCLAMATION) icon = QMessageBox::Warning;
        if ((type & 0xF0) == MB_ICONINFORMATION) icon = QMessageBox::Information;
        // No owner widget: a box outlives the window that raised it (a failed
        // start closes the main window with its box still to be read).
        auto* box = new QMessageBox(icon, t, m, QMessageBox::Ok);
        box->setModal(false);
        QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
        boxes_.push_back(box);
        box->show();
        return IDOK;
    }

    void AwaitBoxes() override {
        OnTerminateSignal([this] {
            for (const QPointer<QMessageBox>& b : boxes_)
                if (b) b->done(QMessageBox::Ok);
        });
        while (BoxesOpen()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    void ScreenSize(int* w, int* h) override {
        QScreen* s = QGuiApplication::primaryScreen();
        // Without a screen the answer is 640 by 480, the same as the console's.
        QRect g = s ? s->geometry() : QRect(0, 0, 640, 480);
        *w = g.width();
        *h = g.height();
    }

    int CaptionHeight() override { return QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight); }

    // Null both for an unknown handle and for a widget Qt has already deleted, so one test by the
    // caller covers the two.
    ListWindow* Find(Hwnd hwnd) {
        auto it = windows_.find(hwnd);
        return it == windows_.end() ? nullptr : it->second.widget.data();
    }

private:
    void ApplyCursor(ListWindow* w) {
        // Set on the viewport, which covers the lines and is what the pointer is over. A count of
        // 0 shows the arrow, -1 hides it.
        w->viewport()->setCursor(cursor_count_ >= 0 ? Qt::ArrowCursor : Qt::BlankCursor);
    }

    struct Entry {
        // Becomes null when Qt deletes the widget, as it does with the children of a deleted
        // owner, instead of dangling.
        QPointer<ListWindow> widget;
        Hwnd owner;
    };
    bool BoxesOpen() const {
        for (const QPointer<QMessageBox>& b : boxes_)
            if (b && b->isVisible()) return true;
        return false;
    }

    std::map<Hwnd, Entry> windows_;
    std::vector<QPointer<QMessageBox>> boxes_;  // shown, not yet confirmed
    // Indexed by IconId, whose values 0 to 2 match the size; a new icon needs a larger array and a
    // drawing in the constructor.
    QIcon icons_[3];
    Hwnd focus_ = 0;
    int cursor_count_ = 0;
};

void ListWindow::keyPressEvent(QKeyEvent* e) {
    Hwnd h = hwnd_;
    int key = VirtualKey(e);
    SendMessage(h, WM_KEYDOWN, key, nullptr);
    // '0' to '5' set the verbosity; the list's type-ahead must not also move
    // the selection to a line that starts with the digit.
    if (key >= '0' && key <= '5') {
        e->accept();
        return;
    }
    if (IsWindowProc(h)) QListWidget::keyPressEvent(e);
}

void ListWindow::mouseDoubleClickEvent(QMouseEvent* e) {
    // Qt's own double-click handling is not called, so the procedure alone decides what happens;
    // other buttons do nothing.
    if (e->button() == Qt::LeftButton) SendMessage(hwnd_, WM_LBUTTONDBLCLK, 0, nullptr);
    if (e->button() == Qt::RightButton) SendMessage(hwnd_, WM_RBUTTONDBLCLK, 0, nullptr);
}

void ListWindow::focusInEvent(QFocusEvent* e) {
    Hwnd h = hwnd_;
    // Covers focus changes that Qt begins, such as a click; after SetFocus it finds nothing to
    // change.
    if (the_system) the_system->NoteFocus(h);
    if (IsWindowProc(h)) QListWidget::focusInEvent(e);
}

void ListWindow::focusOutEvent(QFocusEvent* e) {
    Hwnd h = hwnd_;
    // A popup (a menu, a box) does not take the focus from the window.
    if (e->reason() != Qt::PopupFocusReason && the_system) the_system->NoteFocusLost(h);
    if (IsWindowProc(h)) QListWidget::focusOutEvent(e);
}

}  // namespace

WindowSystem* QtWindowSystem() {
    // Made on the first call, which must come after the QApplication exists, since the constructor
    // draws pixmaps. It is not deleted again.
    if (!the_system) the_system = new QtWindows;
    return the_system;
}

}  // namespace platform
