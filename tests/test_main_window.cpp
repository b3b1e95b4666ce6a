/*
 * Drives a real SSHClient main window through Qt Test: its layout, popups, command box, output
 * views, settings and startup on damaged or unusable data. Before each test, and before each data
 * row, init() builds a fresh test home and a window on its paths, and cleanup() destroys both.
 * Messages the program would show are read back from Dialogs::shown(), a record shared by the
 * whole process, so it is reset around every test and counts start from zero. The two tests of
 * broken data drop the fixture window and build their own after preparing the files.
 */
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QtTest>

#include "app/custom_text_edit.h"
#include "app/ssh_client.h"
#include "common/clickable_label.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "settings/terminal_settings_dialog.h"
#include "settings/view_settings.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/find_bar.h"
#include "terminal/terminal.h"
#include "terminal/terminal_emulator.h"
#include "terminal/terminal_view.h"

// Qt Test runs each private slot as a test, apart from initTestCase(), init(), cleanup() and slots
// ending in _data. A _data slot supplies the rows for the test of the same name, so the two must
// be renamed together.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first init(), so test mode is already on when the first window is
    // built.
    void initTestCase() { Dialogs::set_test_mode(true); }
    void init();
    void cleanup();

    void title_geometry_and_rows();
    void popups_replace_each_other();
    void about_items_carry_their_address();
    void press_in_command_box_hides_about_popup();
    void command_box_keys_data();
    void command_box_keys();
    void command_box_menu_states();
    void backup_dialog();
    void damaged_database_gives_warning();
    void unusable_data_directory_still_starts();
    void command_box_fits_one_line();
    void terminal_scroll_bar_shows_a_handle();
    void ctrl_f_finds_in_the_view_from_the_command_box();
    void text_view_shows_output_without_sequences();
    void terminal_settings_are_kept_and_applied();
    void port_that_is_no_number_fails_to_connect_data();
    void port_that_is_no_number_fails_to_connect();

private:
    // Declared before m_window because members are destroyed in reverse order: the window must go
    // before the home whose paths it was given.
    QScopedPointer<TestHome> m_home;
    QScopedPointer<SSHClient> m_window;
};

// The order matters: the registry is reset before a new home appears, and the config is written
// before the window that reads it is constructed.
void MainWindowTest::init() {
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    m_window.reset(new SSHClient(m_home->paths()));
    // Comes after the window is built, so a message shown during startup is not counted by the
    // test that follows.
    Dialogs::reset();
}

void MainWindowTest::cleanup() {
    // The window goes first, while the directories it was built on still exist.
    m_window.reset();
    m_home.reset();
    Dialogs::reset();
}

void MainWindowTest::text_view_shows_output_without_sequences() {
    SSHClient& w = *m_window;
    QVERIFY(!w.showing_terminal_view());
    // Removes the prompt a new window starts with, so the final comparison sees only the output
    // fed in below.
    w.terminal()->clear();
    // A prompt as bash prints it, cut by the reads in the middle of its
    // sequences, then an address the view masks.
    w.handle_terminal_output(QStringLiteral("\x1b]0;user@host: ~\x07\x1b[?20"));
    // "04h" completes the "ESC[?20" that ended the previous chunk, and "ESC[01;3" at the end here
    // is completed by "4m" in the next. The parser therefore has to keep its state between calls;
    // otherwise fragments such as "04h" would show up as text.
    w.handle_terminal_output(QStringLiteral("04h\x1b[01;32muser@host\x1b[00m:\x1b[01;3"));
    w.handle_terminal_output(QStringLiteral("4m~\x1b[00m$ \x1b]0;see https://api.cmd"));
    // The BEL ends the title begun in the previous chunk, so the address inside it vanishes with
    // the title. Only "ok" and the line end are left, and "\r\n" becomes a single "\n" in the
    // document.
    w.handle_terminal_output(QStringLiteral("hub.test/x\x07ok\r\n"));
    // Pushes out any output still held back, so that the text can be read at once without waiting.
    w.terminal()->flush_output();
    QCOMPARE(w.terminal()->toPlainText(), QStringLiteral("user@host:~$ ok\n"));
}

void MainWindowTest::ctrl_f_finds_in_the_view_from_the_command_box() {
    SSHClient& w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.terminal()->append("needle in the output\n");
    // The window has to be exposed and active before the focus can settle in the command box,
    // which is where the shortcut is pressed.
    w.activateWindow();
    w.command_input->setFocus();
    QTest::keyClick(w.command_input, Qt::Key_F, Qt::ControlModifier);
    FindBar* bar = w.terminal()->find_bar();
    WAIT_VERIFY(bar->isVisible(), 5000);
    // Setting the text is enough to start the search; no Return is pressed. The single match must
    // also become the selection in the output view.
    bar->find_input->setText("needle");
    QCOMPARE(bar->match_count(), 1);
    QCOMPARE(w.terminal()->textCursor().selectedText(), QStringLiteral("needle"));
    // The command box was left alone.
    QCOMPARE(w.command_input->toPlainText(), QString());
}

void MainWindowTest::title_geometry_and_rows() {
    SSHClient& w = *m_window;
    QVERIFY(w.windowTitle().startsWith(QStringLiteral("KorvelSSH工具 2.2.0 ")));
    QCOMPARE(w.windowTitle(), QStringLiteral("KorvelSSH工具 2.2.0 ") + w.config().contact_handle);
    // 1200 x 600 at y 200 where the screen has room (the layout allows it);
    // on a smaller screen (the test screen is 800 x 600) inside its free area.
    QVERIFY(w.minimumSizeHint().height() <= 600);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Centred across the screen: a width of 1920 gives x = (1920 - 1200) / 2 = 360. A width of 800
    // gives -200, which cannot lie inside the free area, so the second check below applies.
    const QRect asked((screen->geometry().width() - 1200) / 2, 200, 1200, 600);
    if (screen->availableGeometry().contains(asked))
        QCOMPARE(w.geometry(), asked);
    else
        QVERIFY(screen->availableGeometry().contains(w.geometry()) ||
                w.geometry().size() == w.minimumSizeHint());
    // isHidden() is used because the window is not shown yet: isVisible() would be false for every
    // child, hidden on purpose or not.
    QVERIFY(w.connection_label->isHidden());
    QVERIFY(w.upload_btn->isHidden());
    QVERIFY(w.download_btn->isHidden());
    w.show();
    w.connection_label->show();
    w.upload_btn->show();
    w.download_btn->show();
    // Lets the layout place the widgets just shown; before that their positions mean nothing.
    QCoreApplication::processEvents();
    // The connection label sits left of the transfer buttons, below the menu row.
    QVERIFY(w.connection_label->x() < w.upload_btn->x());
    QVERIFY(w.upload_btn->x() < w.download_btn->x());
    auto* menu_bar = w.findChild<QWidget*>("menu_bar");
    QVERIFY(menu_bar);
    // Each y() is relative to its own parent, so both points are mapped to the window before they
    // are compared.
    QVERIFY(w.connection_label->mapTo(&w, QPoint()).y() > menu_bar->mapTo(&w, QPoint()).y());
    QStringList labels;
    for (auto* label : menu_bar->findChildren<QLabel*>()) labels << label->text();
    QCOMPARE(labels, (QStringList{"关于", "设置", "备份", "管理"}));
    QCOMPARE(w.terminal()->toPlainText(), Terminal::prompt);
    QCOMPARE(w.category_list->width(), 220);
}

void MainWindowTest::popups_replace_each_other() {
    SSHClient& w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* about = w.findChild<ClickableLabel*>("about_label");
    auto* settings = w.findChild<ClickableLabel*>("settings_label");
    QTest::mousePress(about, Qt::RightButton);  // any button, on press
    QVERIFY(w.about_menu->isVisible());
    // Opened at the label's bottom-left corner (the offscreen platform may add a frame).
    QVERIFY((w.about_menu->pos() - about->mapToGlobal(QPoint(0, about->height()))).manhattanLength() <= 4);
    // QTest hands the press straight to the label, so opening one popup has to close the other
    // through the program's own handling.
    QTest::mousePress(settings, Qt::LeftButton);
    QVERIFY(w.settings_menu->isVisible());
    QVERIFY(!w.about_menu->isVisible());
    QTest::mousePress(about, Qt::LeftButton);
    QVERIFY(w.about_menu->isVisible());
    QVERIFY(!w.settings_menu->isVisible());
}

void MainWindowTest::about_items_carry_their_address() {
    const Config& c = m_window->config();
    const QList<QPair<QString, QString>> items = {{"软件官网", c.website_url},
                                                  {"服务器租用", c.hosting_url},
                                                  {"TG频道", c.channel_url},
                                                  {"GitHub仓库", c.repository_url},
                                                  {"视频教程", c.tutorial_url}};
    const auto labels = m_window->about_menu->findChildren<QLabel*>();
    // Compared first because a failed QCOMPARE leaves the test, which keeps at(i) below within
    // range.
    QCOMPARE(labels.size(), items.size());
    for (int i = 0; i < items.size(); ++i) {
        QCOMPARE(labels.at(i)->text(), items.at(i).first);
        QCOMPARE(labels.at(i)->property("url").toString(), items.at(i).second);
    }
    QStringList settings;
    for (auto* label : m_window->settings_menu->findChildren<QLabel*>()) settings << label->text();
    QCOMPARE(settings, (QStringList{"SSH隧道", "FTP设置", "终端设置"}));
}

void MainWindowTest::press_in_command_box_hides_about_popup() {
    SSHClient& w = *m_window;
    w.show();
    QTest::mousePress(w.findChild<ClickableLabel*>("about_label"), Qt::LeftButton);
    QVERIFY(w.about_menu->isVisible());
    // The click goes to the viewport, since that child widget receives the mouse events of a text
    // edit's text area.
    QTest::mouseClick(w.command_input->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!w.about_menu->isVisible());
}

// Key and modifiers travel as plain int and are cast back in the test. Return and the keypad's
// Enter are different Qt keys, hence a row for each.
void MainWindowTest::command_box_keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("sends");
    QTest::newRow("Return sends") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
    QTest::newRow("Ctrl+Return sends") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
    QTest::newRow("Shift+Return adds a line") << int(Qt::Key_Return) << int(Qt::ShiftModifier)
                                              << false;
    QTest::newRow("keypad Enter adds a line") << int(Qt::Key_Enter) << int(Qt::KeypadModifier)
                                              << false;
}

void MainWindowTest::command_box_keys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);
    SSHClient& w = *m_window;
    QTest::keyClicks(w.command_input, "uptime");
    QTest::keyClick(w.command_input, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (sends) {
        // With no session, sending asks for one and keeps the text.
        QCOMPARE(Dialogs::shown().size(), 1);
        QCOMPARE(Dialogs::shown().first().title, QStringLiteral("警告"));
        QCOMPARE(Dialogs::shown().first().text, QStringLiteral("请先连接到服务器"));
        QCOMPARE(w.command_input->toPlainText(), QStringLiteral("uptime"));
    } else {
        QVERIFY(Dialogs::shown().isEmpty());
        // The line break is added at the cursor, which stands after the typed word, and no dialog
        // appears.
        QCOMPARE(w.command_input->toPlainText(), QStringLiteral("uptime\n"));
    }
}

void MainWindowTest::command_box_menu_states() {
    CustomTextEdit* box = m_window->command_input;
    // Builds a new menu on each call, so the states match the box at that moment, and deletes it
    // afterwards. Each action becomes "text shortcut on/off" and a separator becomes "|". An
    // action without a shortcut leaves two spaces, as in "删除  off".
    const auto states = [box]() {
        QScopedPointer<QMenu> menu(box->create_context_menu());
        QStringList result;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) {
                result << "|";
                continue;
            }
            result << QStringLiteral("%1 %2 %3")
                          .arg(action->text(), action->shortcut().toString(),
                               action->isEnabled() ? "on" : "off");
        }
        return result;
    };
    QCOMPARE(states(), (QStringList{"撤销 Ctrl+Z off", "重做 Ctrl+Y off", "|", "剪切 Ctrl+X off",
                                    "复制 Ctrl+C off", "粘贴 Ctrl+V on", "删除  off", "|",
                                    "全选 Ctrl+A on"}));
    // Typing makes undo available and the selection enables cut, copy and delete. Redo stays off
    // because nothing has been undone.
    QTest::keyClicks(box, "abc");
    box->selectAll();
    QCOMPARE(states(), (QStringList{"撤销 Ctrl+Z on", "重做 Ctrl+Y off", "|", "剪切 Ctrl+X on",
                                    "复制 Ctrl+C on", "粘贴 Ctrl+V on", "删除  on", "|",
                                    "全选 Ctrl+A on"}));
    QScopedPointer<QMenu> menu(box->create_context_menu());
    // The index counts separators too: undo 0, redo 1, separator 2, cut 3, copy 4, paste 5, delete
    // 6. Adding an entry above shifts it.
    menu->actions().at(6)->trigger();  // 删除
    QCOMPARE(box->toPlainText(), QString());
}

void MainWindowTest::backup_dialog() {
    QScopedPointer<QDialog> dialog(m_window->create_about_dialog());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("数据备份"));
    // Equal minimum and maximum widths pin the dialog at 400, so it cannot be resized sideways.
    QCOMPARE(dialog->minimumWidth(), 400);
    QCOMPARE(dialog->maximumWidth(), 400);
    QStringList texts;
    for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text();
    QCOMPARE(texts, (QStringList{"KorvelSSH工具 v2.1.0", m_window->config().rights_notice}));
    QStringList buttons;
    for (auto* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
    QCOMPARE(buttons, (QStringList{"导出数据", "导入数据"}));
}

void MainWindowTest::damaged_database_gives_warning() {
    // The fixture window and its registered connections go first, so that nothing holds the
    // database while it is overwritten.
    m_window.reset();
    reset_database_registry();
    QFile db(m_home->program_dir() + "/servers_dev.db");
    // WriteOnly truncates, so the 2048 bytes replace the whole database. They lack the header
    // SQLite expects, which leads to the "file is not a database" text checked below.
    QVERIFY(db.open(QIODevice::WriteOnly));
    db.write(QByteArray(2048, 'z'));
    db.close();
    m_window.reset(new SSHClient(m_home->paths()));
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("错误"));
    QCOMPARE(Dialogs::shown().first().text,
             QStringLiteral("加载服务器配置失败: file is not a database"));
    // The damaged file must still hold the same bytes: startup may report it but not replace or
    // recreate it.
    QVERIFY(db.open(QIODevice::ReadOnly));
    QCOMPARE(db.readAll(), QByteArray(2048, 'z'));
}

void MainWindowTest::unusable_data_directory_still_starts() {
    m_window.reset();
    reset_database_registry();
    TestHome home(true);
    write_test_config(home);
    // The roaming directory cannot be created, and in the fallback directory
    // the database's name is taken by a folder.
    QFile blocker(home.home() + "/AppData");
    // Opening for writing creates an empty file named AppData, so no directory can be made beneath
    // that name.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(QDir().mkpath(home.home() + "/.korvelssh/servers.db"));
    // Capture starts before the window is constructed, because the line looked for is printed
    // during construction.
    ConsoleCapture console;
    SSHClient window(home.paths());
    QCOMPARE(window.db_path(), home.home() + "/.korvelssh/servers.db");
    const QStringList lines = console.lines();
    QVERIFY(std::any_of(lines.begin(), lines.end(),
                        [](const QString& l) { return l.startsWith("初始化数据库失败: "); }));
    QCOMPARE(Dialogs::shown().size(), 1);
    QVERIFY(Dialogs::shown().first().text.startsWith("加载服务器配置失败: "));
    // The folder in the database's place must survive the failed start.
    QVERIFY(QFileInfo(home.home() + "/.korvelssh/servers.db").isDir());
    QCOMPARE(window.terminal()->toPlainText(), Terminal::prompt);
}

void MainWindowTest::command_box_fits_one_line() {
    SSHClient& w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    CustomTextEdit* box = w.command_input;
    QCOMPARE(box->height(), 45);
    // The placeholder and one typed line fit whole, with no scroll bar beside them.
    for (const QString& text : {QString(), QStringLiteral("ls -l /var/log")}) {
        box->setPlainText(text);
        // Lets layout and scroll bar visibility catch up with the new text before they are
        // measured.
        QCoreApplication::processEvents();
        QVERIFY2(box->document()->size().height() <= box->viewport()->height(),
                 qPrintable(QStringLiteral("%1 > %2")
                                .arg(box->document()->size().height())
                                .arg(box->viewport()->height())));
        QVERIFY(!box->verticalScrollBar()->isVisible());
    }
    // Three lines cannot fit in the box, so the bar must appear. This keeps the checks above from
    // passing merely because the bar is switched off.
    box->setPlainText(QStringLiteral("echo 1\necho 2\necho 3"));
    QCoreApplication::processEvents();
    QVERIFY(box->verticalScrollBar()->isVisible());
}

void MainWindowTest::terminal_scroll_bar_shows_a_handle() {
    SSHClient& w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QString output;
    // 500 lines far exceed the window's height, so the view has to scroll.
    for (int i = 1; i <= 500; ++i) output += QStringLiteral("line %1\n").arg(i);
    w.terminal()->append(output);
    QCoreApplication::processEvents();
    QScrollBar* bar = w.terminal()->verticalScrollBar();
    QVERIFY(bar->isVisible());
    QVERIFY(bar->width() >= 10);
    // The track and a handle of another colour are both drawn.
    const QImage image = bar->grab().toImage();
    QSet<QRgb> colours;
    // Walks down the middle column of the bar and collects each distinct colour, so the handle is
    // found wherever it stands.
    for (int y = 0; y < image.height(); ++y) colours.insert(image.pixel(image.width() / 2, y));
    QVERIFY(colours.contains(qRgb(0xf0, 0xf0, 0xf0)));
    QVERIFY(colours.contains(qRgb(0xc1, 0xc1, 0xc1)));
}

void MainWindowTest::port_that_is_no_number_fails_to_connect_data() {
    // The column is a QVariant because a port can arrive as text or as a number.
    QTest::addColumn<QVariant>("port");
    QTest::addColumn<QString>("error");
    QTest::newRow("text") << QVariant(QStringLiteral("ssh")) << "端口号格式错误: ssh";
    // A fraction has to be refused with its value in the message, not cut down to 22.
    QTest::newRow("fraction") << QVariant(22.5) << "端口号格式错误: 22.5";
}

void MainWindowTest::port_that_is_no_number_fails_to_connect() {
    QFETCH(QVariant, port);
    QFETCH(QString, error);
    SSHClient& w = *m_window;
    w.connect_ssh(ServerRecord{"web", "127.0.0.1", "root", port, "pw"});
    // Checked straight after the call, without waiting: the port is refused before any connection
    // thread exists, as the null ssh_thread() below confirms.
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(int(Dialogs::shown().first().kind), int(Dialogs::Kind::Critical));
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接错误"));
    QCOMPARE(Dialogs::shown().first().text, error);
    QVERIFY(!w.ssh_thread());
    QVERIFY(w.connection_label->text().isEmpty());
}

void MainWindowTest::terminal_settings_are_kept_and_applied() {
    SSHClient& w = *m_window;
    // Leaves the text view a new window starts in, so the stored mode read back later differs from
    // the starting one.
    w.set_terminal_mode(true);
    QScopedPointer<TerminalSettingsDialog> dialog(w.create_terminal_settings_dialog());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("终端设置"));
    // The defaults, as a fresh program shows them.
    QCOMPARE(dialog->font_size->value(), 11);
    QCOMPARE(dialog->scrollback_lines->value(), 10000);
    QVERIFY(!dialog->cursor_blink->isChecked());
    QVERIFY(dialog->confirm_paste->isChecked());
    QCOMPARE(dialog->settings().font_family, QString());  // the built-in choice kept
    // Each new value differs from the default checked above, for example 15 against 11 and 2000
    // against 10000, so a setting that was dropped would show.
    dialog->font_size->setValue(15);
    dialog->scrollback_lines->setValue(2000);
    dialog->confirm_paste->setChecked(false);
    dialog->log_time_stamps->setChecked(true);
    w.set_view_settings(dialog->settings());
    // Applied to the view at once...
    QCOMPARE(w.terminal_view()->font_point_size(), 15);
    QCOMPARE(w.terminal_view()->emulator()->scrollback_limit(), 2000);
    // ...and kept beside the view choice, which stays as it was.
    const ViewSettings kept = ViewSettings::read(w.paths());
    // The dialog has no say in the view mode, so storing its settings must not reset the mode
    // chosen before.
    QVERIFY(kept.terminal_mode);
    QCOMPARE(kept.font_size, 15);
    QCOMPARE(kept.scrollback_lines, 2000);
    QVERIFY(!kept.confirm_paste);
    QVERIFY(kept.log_time_stamps);
    // Switching the view keeps them; a new window starts with them.
    w.set_terminal_mode(false);
    QCOMPARE(ViewSettings::read(w.paths()).font_size, 15);
    // Built on the same paths while the first window is still open, so its values can only come
    // from what was stored.
    SSHClient second(w.paths());
    QCOMPARE(second.terminal_view()->font_point_size(), 15);
    QCOMPARE(second.terminal_view()->emulator()->scrollback_limit(), 2000);
}

// Supplies main() with a QApplication, which widgets need, and runs the slots. The .moc include
// that follows is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
