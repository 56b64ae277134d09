// The window and its dialogs from the keyboard and for a user who has not read the manual: every menu opens
// with Alt and a letter, every button has one, unique where it shows; every control that starts something
// or takes a value says in its tool tip what it does; Tab goes through every page and dialog and never gets
// stuck; and at the window's smallest size every control of every page can be seen and used.
//
// The checks walk the widget tree: a control added later is held to the same rules.
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <algorithm>
#include <map>
#include <set>

#include "test_ui_fixture.h"
#include "ui/connectiondialog.h"

namespace {

// The name a failure gives a widget: its object name, else its class within its parent's name.
QString NameOf(const QWidget* w) {
    if (!w->objectName().isEmpty()) return w->objectName();
    const QWidget* parent = w->parentWidget();
    return QStringLiteral("%1 in %2")
        .arg(QString::fromLatin1(w->metaObject()->className()),
             parent != nullptr ? NameOf(parent) : QStringLiteral("nothing"));
}

// A part of one of Qt's compound controls (a spin box's or combo box's edit, a scroll bar, a tab bar's
// arrows, a table's corner button, the menu bar's overflow button, a dock's title bar buttons): the compound
// control is the one to check (the menus have a test of their own).
bool IsPartOfAControl(const QWidget* w) {
    // The float and close buttons of a dock's title bar, which Qt's style lays out itself.
    if (w->objectName().startsWith(QLatin1String("qt_dockwidget_"))) return true;
    for (const QWidget* child = w; child != nullptr && !child->isWindow(); child = child->parentWidget()) {
        const QWidget* parent = child->parentWidget();
        if (qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QComboBox*>(parent) ||
            qobject_cast<const QTabBar*>(parent) || qobject_cast<const QMenuBar*>(parent))
            return true;
        // Of a scroll area only what its viewport shows is content.
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(parent);
            area != nullptr && area->viewport() != child)
            return true;
    }
    return false;
}

// A control that starts something or takes a value.
bool IsInputControl(const QWidget* w) {
    if (IsPartOfAControl(w)) return false;
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
        qobject_cast<const QComboBox*>(w))
        return true;
    if (const auto* edit = qobject_cast<const QLineEdit*>(w)) return !edit->isReadOnly();
    if (const auto* edit = qobject_cast<const QPlainTextEdit*>(w)) return !edit->isReadOnly();
    if (const auto* edit = qobject_cast<const QTextEdit*>(w)) return !edit->isReadOnly();
    if (const auto* slider = qobject_cast<const QAbstractSlider*>(w))
        return !qobject_cast<const QScrollBar*>(slider);
    if (const auto* view = qobject_cast<const QAbstractItemView*>(w))
        return view->editTriggers() != QAbstractItemView::NoEditTriggers;
    return false;
}

// The mnemonic (Alt and a letter) that reaches w, if it has one: a button's, a label's for its buddy, a
// group box's. Empty for none.
QKeySequence MnemonicOf(const QWidget* w) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        return QKeySequence::mnemonic(button->text());
    if (const auto* label = qobject_cast<const QLabel*>(w); label != nullptr && label->buddy() != nullptr)
        return QKeySequence::mnemonic(label->text());
    if (const auto* box = qobject_cast<const QGroupBox*>(w)) return QKeySequence::mnemonic(box->title());
    return {};
}

// The widgets of w's window below root, outside the excluded subtrees.
QList<QWidget*> WidgetsBelow(QWidget* root, const QList<QWidget*>& excluded = {}) {
    QList<QWidget*> found;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (w->window() != root->window()) continue; // a dialog of its own
        bool inside = false;
        for (const QWidget* x : excluded) inside = inside || x == w || x->isAncestorOf(w);
        if (!inside) found << w;
    }
    return found;
}

// One part of the window that the user sees at once, or one dialog: its widgets, the buttons among them that
// need a mnemonic, and the mnemonics of the window around them (the menu bar's, the tab bar's).
struct Place {
    QString Name;
    QList<QWidget*> Widgets;
    QList<QWidget*> Buttons;
    std::vector<std::pair<QKeySequence, QString>> Around;
};

// The buttons with a caption among widgets, but those of Qt's compound controls.
QList<QWidget*> CaptionedButtons(const QList<QWidget*>& widgets) {
    QList<QWidget*> buttons;
    for (QWidget* w : widgets)
        if (const auto* b = qobject_cast<const QAbstractButton*>(w);
            b && !b->text().isEmpty() && !IsPartOfAControl(w))
            buttons << w;
    return buttons;
}

// The pages of the window (all four in development mode).
QList<QWidget*> PagesOf(const MainWindow& form) {
    QList<QWidget*> pages;
    if (const auto* tabs = form.findChild<QTabWidget*>(QStringLiteral("PageControl1")); tabs->isVisible()) {
        for (int i = 0; i < tabs->count(); ++i) pages << tabs->widget(i);
    } else {
        pages << form.findChild<QWidget*>(QStringLiteral("TabSheetJ1939"));
    }
    return pages;
}

// Each page with the window's own controls (the status bar, and whatever else sits outside the pages). The
// page's buttons need mnemonics; the window's own have their keys (the status bar's Cancel: Esc).
std::vector<Place> WindowPlaces(MainWindow& form) {
    const QList<QWidget*> pages = PagesOf(form);
    std::vector<std::pair<QKeySequence, QString>> around;
    for (QAction* a : form.menuBar()->actions())
        if (!a->isSeparator()) around.emplace_back(QKeySequence::mnemonic(a->text()), "menu " + a->text());
    if (const auto* tabs = form.findChild<QTabWidget*>(QStringLiteral("PageControl1")); tabs->isVisible())
        for (int i = 0; i < tabs->count(); ++i)
            around.emplace_back(QKeySequence::mnemonic(tabs->tabText(i)), "tab " + tabs->tabText(i));
    const QList<QWidget*> outside = WidgetsBelow(&form, pages);
    std::vector<Place> places;
    for (QWidget* page : pages) {
        const QList<QWidget*> own = WidgetsBelow(page);
        places.push_back({page->objectName(), own + outside, CaptionedButtons(own), around});
    }
    return places;
}

// A dialog: its button box's standard buttons keep the platform's captions (Enter and Esc reach them),
// every other button needs a mnemonic.
Place DialogPlace(QDialog* dialog) {
    Place place{dialog->objectName(), WidgetsBelow(dialog), {}, {}};
    place.Buttons = CaptionedButtons(place.Widgets);
    for (QDialogButtonBox* box : dialog->findChildren<QDialogButtonBox*>())
        for (QAbstractButton* b : box->buttons())
            if (box->standardButton(b) != QDialogButtonBox::NoButton) place.Buttons.removeAll(b);
    return place;
}

QString Joined(const QStringList& names) {
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

} // namespace

class KeyboardTest : public WindowTest {
protected:
    void OpenActive(bool development = true) {
        Open("sim", development);
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    // Development mode and the J1939 page as after a read, so that its lower part shows.
    void OpenAndRead() {
        OpenActive();
        Spin("SpinEditSA")->setValue(0x80);
        Button("btnJ1939Read")->setEnabled(true);
        Click("btnJ1939Read");
        ASSERT_FALSE(Find("ScrollBox1")->isHidden()) << Texts().join(u'|').toStdString();
        dialogs.Clear();
    }
    // The window's pages and both of its dialogs.
    std::vector<Place> AllPlaces() {
        std::vector<Place> places = WindowPlaces(*form);
        places.push_back(DialogPlace(form->ShowConnectionDialog()));
        places.push_back(DialogPlace(form->ShowSettingsDialog()));
        return places;
    }
    // Presses Tab (or Shift+Tab) where the focus is; the widget that has it then.
    static QWidget* Tab(bool back = false) {
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr) return nullptr;
        QTest::keyClick(focus, back ? Qt::Key_Backtab : Qt::Key_Tab,
                        back ? Qt::ShiftModifier : Qt::NoModifier);
        return QApplication::focusWidget();
    }
    // The widgets Tab visits from the focus on until it comes back there (at most limit presses); null at
    // the end when it did not come back.
    static QList<QWidget*> TabRound(bool back = false, int limit = 200) {
        QWidget* start = QApplication::focusWidget();
        QList<QWidget*> visited;
        for (int i = 0; i < limit; ++i) {
            QWidget* w = Tab(back);
            if (w == nullptr || w == start) return visited;
            visited << w;
        }
        visited << nullptr;
        return visited;
    }
};

// Alt and the letter open each menu of the menu bar; the letters differ, and so do those of each menu's
// entries.
TEST_F(KeyboardTest, EveryMenuOpensWithAltAndItsLetter) {
    OpenActive();
    std::set<QKeySequence> letters;
    const QList<QAction*> menus = form->menuBar()->actions();
    ASSERT_FALSE(menus.isEmpty());
    for (QAction* top : menus) {
        QMenu* menu = top->menu();
        ASSERT_NE(menu, nullptr) << top->text().toStdString();
        const QKeySequence key = QKeySequence::mnemonic(top->text());
        ASSERT_FALSE(key.isEmpty()) << "no letter opens the menu " << top->text().toStdString();
        EXPECT_TRUE(letters.insert(key).second) << "two menus open with " << key.toString().toStdString();

        QTest::keyClick(form.get(), key[0].key(), key[0].keyboardModifiers());
        EXPECT_TRUE(QTest::qWaitFor([menu] { return QApplication::activePopupWidget() == menu; }, 5000))
            << key.toString().toStdString() << " does not open " << top->text().toStdString();
        menu->close();
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, 5000));

        std::map<QKeySequence, QString> entries;
        for (QAction* entry : menu->actions()) {
            if (entry->isSeparator()) continue;
            const QKeySequence letter = QKeySequence::mnemonic(entry->text());
            EXPECT_FALSE(letter.isEmpty())
                << top->text().toStdString() << " > " << entry->text().toStdString();
            if (letter.isEmpty()) continue;
            const auto [at, added] = entries.emplace(letter, entry->text());
            EXPECT_TRUE(added) << top->text().toStdString() << ": " << entry->text().toStdString() << " and "
                               << at->second.toStdString() << " share " << letter.toString().toStdString();
        }
    }
}

// On every page and in both dialogs each control that starts something or takes a value has a tool tip.
TEST_F(KeyboardTest, EveryControlSaysInItsToolTipWhatItDoes) {
    OpenAndRead();
    for (const Place& place : AllPlaces()) {
        QStringList silent;
        int controls = 0;
        for (const QWidget* w : place.Widgets) {
            if (!IsInputControl(w)) continue;
            ++controls;
            if (w->toolTip().trimmed().isEmpty()) silent << NameOf(w);
        }
        EXPECT_GT(controls, 0) << place.Name.toStdString();
        EXPECT_TRUE(silent.isEmpty())
            << place.Name.toStdString() << ": no tool tip on " << Joined(silent).toStdString();
    }
}

// Every button of a page or dialog has a mnemonic; no two things that show at once (a page with the menu bar,
// the tabs and the window's own controls; a dialog) share one.
TEST_F(KeyboardTest, EveryButtonHasAMnemonicOfItsOwnWhereItShows) {
    OpenAndRead();
    for (const Place& place : AllPlaces()) {
        QStringList without;
        std::map<QKeySequence, QStringList> owners;
        for (const auto& [key, owner] : place.Around)
            if (!key.isEmpty()) owners[key] << owner;
        for (const QWidget* w : place.Widgets) {
            if (IsPartOfAControl(w)) continue;
            if (const QKeySequence key = MnemonicOf(w); !key.isEmpty()) owners[key] << NameOf(w);
        }
        for (const QWidget* b : place.Buttons)
            if (MnemonicOf(b).isEmpty()) without << NameOf(b);
        EXPECT_TRUE(without.isEmpty())
            << place.Name.toStdString() << ": no mnemonic on " << Joined(without).toStdString();
        for (const auto& [key, names] : owners)
            EXPECT_EQ(names.size(), 1) << place.Name.toStdString() << ": " << key.toString().toStdString()
                                       << " reaches " << Joined(names).toStdString();
    }
}

// The trace shows beside every page, whose letters its buttons would take: each of its push buttons and
// fields is reached from the Trace menu instead, by an entry with a letter that does what the button does
// (it says so in the same tool tip).
TEST_F(KeyboardTest, EveryButtonOfTheTraceHasItsEntryInTheTraceMenu) {
    OpenActive();
    const auto* menu = form->findChild<QMenu*>(QStringLiteral("MenuTrace"));
    ASSERT_NE(menu, nullptr);
    QList<QWidget*> controls;
    for (QWidget* w : WidgetsBelow(Find("DockTrace")))
        if ((qobject_cast<QPushButton*>(w) && !IsPartOfAControl(w)) ||
            (qobject_cast<QLineEdit*>(w) && !IsPartOfAControl(w)))
            controls << w;
    ASSERT_GE(controls.size(), 8);
    const QList<QAction*> entries = menu->actions();
    for (const QWidget* control : controls) {
        const bool reached = std::any_of(entries.begin(), entries.end(), [&](const QAction* a) {
            return a->toolTip() == control->toolTip() && !QKeySequence::mnemonic(a->text()).isEmpty();
        });
        EXPECT_TRUE(reached) << NameOf(control).toStdString() << " has no entry";
    }
    // An entry works as its button: Pause holds the rows still, Clear empties the trace.
    QAction* pause = form->findChild<QAction*>(QStringLiteral("ActionTracePause"));
    ASSERT_NE(pause, nullptr);
    pause->trigger();
    EXPECT_TRUE(Button("btnTracePause")->isChecked());
    Button("btnTracePause")->click();
    EXPECT_FALSE(pause->isChecked());
    form->findChild<QAction*>(QStringLiteral("ActionTraceFind"))->trigger();
    EXPECT_EQ(QApplication::focusWidget(), Find("edTraceFind"));
}

// The memo of the development page is written by the tools only, and Tab goes on from it to the next
// control.
TEST_F(KeyboardTest, TheMemoIsReadOnlyAndTabPassesThroughIt) {
    OpenActive();
    Find<QTabWidget>("PageControl1")->setCurrentWidget(Find("TabSheetEntwicklung"));
    QPlainTextEdit* memo = Memo();
    EXPECT_TRUE(memo->isReadOnly());
    const QString text = memo->toPlainText();
    memo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(memo->hasFocus());
    QTest::keyClicks(memo, QStringLiteral("typed"));
    QTest::keyClick(memo, Qt::Key_Delete);
    QTest::keyClick(memo, Qt::Key_Return);
    EXPECT_EQ(memo->toPlainText(), text);
    QWidget* next = Tab();
    EXPECT_NE(next, memo) << "Tab stays in the memo";
    EXPECT_EQ(memo->toPlainText(), text) << "Tab was typed into the memo";
    memo->setFocus(Qt::TabFocusReason);
    EXPECT_NE(Tab(true), memo) << "Shift+Tab stays in the memo";
}

// Tab goes from each page's first control through every control that can take the focus and comes back,
// and Shift+Tab the same way backwards; the same in both dialogs.
TEST_F(KeyboardTest, TabReachesEveryControlOfEveryPageAndDialogAndComesBack) {
    OpenAndRead();
    auto* tabs = Find<QTabWidget>("PageControl1");
    const auto check = [](const QString& name, const QList<QWidget*>& widgets) {
        // What takes the focus for a widget is the end of its focus proxies.
        QList<QWidget*> reachable;
        for (QWidget* w : widgets) {
            if (IsPartOfAControl(w)) continue;
            while (w->focusProxy() != nullptr) w = w->focusProxy();
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
                !reachable.contains(w))
                reachable << w;
        }
        ASSERT_FALSE(reachable.isEmpty()) << name.toStdString();
        reachable.first()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == reachable.first(); }, 5000))
            << name.toStdString();
        for (const bool back : {false, true}) {
            const QList<QWidget*> visited = TabRound(back);
            // A control counts as visited when the focus was in it (a cell's editor in a grid).
            QStringList missed;
            for (QWidget* w : reachable)
                if (w != reachable.first() && std::none_of(visited.begin(), visited.end(), [w](QWidget* v) {
                        return v != nullptr && (v == w || w->isAncestorOf(v));
                    }))
                    missed << NameOf(w);
            QStringList names;
            for (QWidget* v : visited)
                names << (v != nullptr ? NameOf(v) : QStringLiteral("... (no way back)"));
            const std::string how = name.toStdString() + (back ? ", Shift+Tab" : ", Tab");
            EXPECT_TRUE(missed.isEmpty()) << how << " misses " << Joined(missed).toStdString() << "; visits "
                                          << Joined(names).toStdString();
            EXPECT_FALSE(visited.contains(nullptr))
                << how << " does not come back: " << Joined(names).toStdString();
        }
    };
    for (QWidget* page : PagesOf(*form)) {
        tabs->setCurrentWidget(page);
        check(page->objectName(), WidgetsBelow(page));
    }
    // One dialog at a time: the settings dialog is modal to the window, and so to the connection dialog.
    const std::function<QDialog*()> opens[] = {[this] { return form->ShowConnectionDialog(); },
                                               [this] { return form->ShowSettingsDialog(); }};
    for (const auto& show : opens) {
        QDialog* dialog = show();
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        check(dialog->objectName(), WidgetsBelow(dialog));
        dialog->close();
    }
}

// Tab goes through a page in the order it reads, Shift+Tab back; what only shows (the J1939 page's source
// address found and PF / PS, its list view) or cannot be used now (Address without a transmitter listed)
// is passed. The J1939 page: the device buttons, the NAME's and the identifier's fields row by row, PGN,
// SPN and rate, the live panel's buttons. The development page: the address claims on the left, then the
// right column (service with its range, NMT, object), the transmitters on the bus, the memo.
TEST_F(KeyboardTest, TabGoesThroughAPageInTheOrderItReads) {
    OpenAndRead();
    struct Case {
        const char* Page;
        const char* Check; // a check box checked first
        QStringList Order;
    };
    const Case cases[] = {
        {"TabSheetJ1939",
         nullptr,
         {"btnFindDevice", "btnJ1939Read", "btnJ1939Write", "cbArbitraryAddressCapable",
          "SpinEditIndustryGroup", "SpinEditVehicleSystemInstance", "SpinEditVehicleSystem",
          "SpinEditFunction", "SpinEditFunctionInstance", "SpinEditECUInstance", "SpinEditDataPage",
          "SpinEditPriority", "SpinEditSourceAddress", "ComboBoxPGN", "ComboBoxSPN", "SpinEditTRR",
          "btnLivePause", "btnLiveClear", "btnLiveExport"}},
        {"TabSheetEntwicklung",
         "CheckBoxSwitchMulti",
         {"edOtherId", "edOtherSourceAddress", "edOtherName", "btnSendOtherAddressClaim",
          "btnRequestForAddressClaimed", "btnDecodeID", "btnDecodeName", "btnSwitchToService",
          "CheckBoxSwitchMulti", "SpinEditSwitchServiceVon", "SpinEditSwitchServiceBis", "btnResetNode",
          "edODIndex", "edODSubindex", "btnODRead", "TableTransmitters", "btnFindAll", "btnScanNodes",
          "Memo1"}},
    };
    for (const Case& c : cases) {
        Find<QTabWidget>("PageControl1")->setCurrentWidget(Find(c.Page));
        if (c.Check != nullptr) Check(c.Check)->setChecked(true);
        const auto walk = [this](const QString& from, bool back, qsizetype steps) {
            Find(from.toLatin1().constData())->setFocus(Qt::TabFocusReason);
            QStringList visited;
            for (qsizetype i = 0; i < steps; ++i)
                if (QWidget* w = Tab(back)) visited << NameOf(w);
            return visited;
        };
        const qsizetype steps = c.Order.size() - 1;
        EXPECT_EQ(walk(c.Order.first(), false, steps), c.Order.mid(1)) << c.Page << ", Tab";
        QStringList backwards(c.Order.rbegin() + 1, c.Order.rend());
        EXPECT_EQ(walk(c.Order.last(), true, steps), backwards) << c.Page << ", Shift+Tab";
    }
}

// At the window's smallest size every control of every page shows whole (or is reached by scrolling a
// scroll area that shows), no smaller than it needs to be; with the J1939 page alone as in development
// mode.
TEST_F(KeyboardTest, AtTheSmallestSizeEveryControlOfEveryPageCanBeSeenAndUsed) {
    for (const bool development : {false, true}) {
        Reopen("sim", development);
        form->show();
        Spin("SpinEditSA")->setValue(0x80);
        Button("btnJ1939Read")->setEnabled(true);
        Click("btnJ1939Read");
        const QSize smallest = form->minimumSize();
        ASSERT_GT(smallest.width(), 0);
        form->resize(smallest);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->size() == smallest; }, 5000));
        const std::string mode = development ? "development mode" : "the J1939 page alone";
        for (const Place& place : WindowPlaces(*form)) {
            if (auto* tabs = Find<QTabWidget>("PageControl1"); tabs->isVisible())
                tabs->setCurrentWidget(Find(place.Name.toLatin1().constData()));
            QApplication::processEvents();
            QStringList hidden;
            QStringList squeezed;
            for (QWidget* w : place.Widgets) {
                if (IsPartOfAControl(w) || !w->isVisible()) continue;
                if (!IsInputControl(w) && !qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractScrollArea*>(w))
                    continue;
                // Up to the window every parent shows it whole; a scroll area's viewport only needs to hold
                // its content, which scrolls, and from there on the scroll area is what must show.
                QWidget* item = w;
                QRect rect = w->rect();
                for (QWidget* parent = w->parentWidget(); parent != nullptr && !item->isWindow();
                     parent = parent->parentWidget()) {
                    rect.translate(item->pos());
                    item = parent;
                    const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
                    if (area != nullptr && area->viewport() == parent) {
                        rect = parent->rect();
                        continue;
                    }
                    if (!parent->rect().contains(rect)) {
                        hidden << NameOf(w) + " (by " + NameOf(parent) + ")";
                        break;
                    }
                }
                // What a layout gives it at least: its minimum size where one is set, else its hint.
                const QSize hint = w->minimumSizeHint();
                const QSize needs(w->minimumWidth() > 0 ? w->minimumWidth() : hint.width(),
                                  w->minimumHeight() > 0 ? w->minimumHeight() : hint.height());
                if (w->width() < needs.width() || w->height() < needs.height())
                    squeezed << QStringLiteral("%1 %2x%3 < %4x%5")
                                    .arg(NameOf(w))
                                    .arg(w->width())
                                    .arg(w->height())
                                    .arg(needs.width())
                                    .arg(needs.height());
            }
            EXPECT_TRUE(hidden.isEmpty())
                << mode << ", " << place.Name.toStdString() << ": cut off " << Joined(hidden).toStdString();
            EXPECT_TRUE(squeezed.isEmpty()) << mode << ", " << place.Name.toStdString() << ": squeezed "
                                            << Joined(squeezed).toStdString();
        }
    }
}
