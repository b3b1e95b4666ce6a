#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

#include "app/custom_text_edit.h"
#include "app/session_page.h"
#include "app/ssh_client.h"
#include "common/clickable_label.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "session/ssh_thread.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

// Several sessions in one window, against two SSH test servers: each page
// keeps its own output, the window's controls act on the page in front (or on
// every connected page with "发送到所有会话"), and one page's end, close or
// reconnection leaves the others as they were.
class SessionTabsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void output_stays_with_its_page();
    void send_to_all_reaches_every_connected_session();
    void ending_closing_and_reconnecting_one_page();
    void switching_keys_in_terminal_mode();
    void closing_the_window_data();
    void closing_the_window();
    void twenty_sessions_at_most();
    void sessions_to_one_server_are_told_apart();

private:
    ServerRecord server(const SshFixture& fixture, const QString& name) const {
        return ServerRecord{name, QStringLiteral("127.0.0.1"),
                            QString::fromLatin1(SshFixture::kUser), fixture.port(),
                            QString::fromLatin1(SshFixture::kPassword)};
    }
    // Connects the two test servers, "甲" then "乙", each on its page.
    void connect_both();
    QString tab_text(int index) const { return m_window->session_tabs->tabText(index); }
    static QString text_of(const SessionPage* page) {
        if (page->showing_terminal_view()) {
            page->terminal_view()->flush();
            return page->terminal_view()->all_text();
        }
        page->terminal()->flush_output();
        return page->terminal()->toPlainText();
    }
    // The action of the tab's menu with that object name.
    QAction* tab_action(int index, const char* name);

    QTemporaryDir m_root_a;
    QTemporaryDir m_root_b;
    QScopedPointer<SshFixture> m_ssh_a;
    QScopedPointer<SshFixture> m_ssh_b;
    QScopedPointer<TestHome> m_home;
    QScopedPointer<SSHClient> m_window;
    QScopedPointer<QMenu> m_menu;
};

void SessionTabsTest::initTestCase() {
    Dialogs::set_test_mode(true);
    SshFixture::Options options;
    options.lifetime_seconds = 900;
    m_ssh_a.reset(new SshFixture(m_root_a.path(), options));
    m_ssh_b.reset(new SshFixture(m_root_b.path(), options));
    QVERIFY2(m_ssh_a->started(), qPrintable(m_ssh_a->start_error()));
    QVERIFY2(m_ssh_b->started(), qPrintable(m_ssh_b->start_error()));
}

void SessionTabsTest::init() {
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    m_window.reset(new SSHClient(m_home->paths()));
    m_window->resize(1100, 760);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.data()));
    Dialogs::reset();
}

void SessionTabsTest::cleanup() {
    m_menu.reset();
    m_window.reset();
    m_home.reset();
    Dialogs::reset();
}

void SessionTabsTest::connect_both() {
    SSHClient& w = *m_window;
    w.connect_ssh(server(*m_ssh_a, QStringLiteral("甲")));
    QCOMPARE(w.session_tabs->count(), 1);
    w.connect_ssh(server(*m_ssh_b, QStringLiteral("乙")));
    QCOMPARE(w.session_tabs->count(), 2);
    for (SessionPage* page : w.pages()) WAIT_VERIFY(page->connected(), 15000);
}

QAction* SessionTabsTest::tab_action(int index, const char* name) {
    m_menu.reset(m_window->create_tab_menu(index));
    return m_menu->findChild<QAction*>(QLatin1String(name));
}

// One session looks as the window always has: no bar, no frame, no send to
// all. A second opens beside it; output arriving behind the page in front is
// kept there and marks its tab until it is shown; the box and the catalogue
// send to the page in front only.
void SessionTabsTest::output_stays_with_its_page() {
    SSHClient& w = *m_window;
    QTabBar* bar = w.session_tabs->tabBar();
    w.connect_ssh(server(*m_ssh_a, QStringLiteral("甲")));
    WAIT_VERIFY(w.current_page()->connected(), 15000);
    QVERIFY(bar->isHidden());
    QVERIFY(w.send_to_all->isHidden());
    QCOMPARE(w.view_stack()->mapTo(w.session_tabs, QPoint(0, 0)), QPoint(0, 0));
    QCOMPARE(w.view_stack()->size(), w.session_tabs->size());
    QVERIFY(!w.manage_label->isHidden());

    // An "&" in a name is shown, not made a key. The bar's height comes from
    // the view, not the window.
    const QSize window_size = w.size();
    const int view_height = w.view_stack()->height();
    w.connect_ssh(server(*m_ssh_b, QStringLiteral("乙&B")));
    QCOMPARE(w.session_tabs->count(), 2);
    QVERIFY(bar->isVisible());
    QCoreApplication::processEvents();
    QCOMPARE(w.size(), window_size);
    QVERIFY(w.view_stack()->height() < view_height);
    QVERIFY(w.send_to_all->isVisible());
    QCOMPARE(w.session_tabs->currentIndex(), 1);
    QCOMPARE(w.connection_label->text(), QStringLiteral("当前连接: 乙&B(双击断开)"));
    QVERIFY(QKeySequence::mnemonic(tab_text(1)).isEmpty());
    SessionPage* a = w.pages().at(0);
    SessionPage* b = w.pages().at(1);
    WAIT_VERIFY(b->connected(), 15000);

    w.command_input->setPlainText(QStringLiteral("echo front-$((1+1))"));
    w.send_command();
    WAIT_VERIFY(text_of(b).contains(QStringLiteral("front-2")), 15000);

    // Output for the page behind.
    const QString title_a = tab_text(0);
    a->send_command(QStringLiteral("echo behind-$((2+2))"));
    WAIT_VERIFY(text_of(a).contains(QStringLiteral("behind-4")), 15000);
    QVERIFY(tab_text(0) != title_a);
    QVERIFY(tab_text(0).contains(title_a));
    QCOMPARE(tab_text(1), QStringLiteral("乙&&B"));
    QVERIFY(!text_of(b).contains(QStringLiteral("behind-4")));
    QVERIFY(!text_of(a).contains(QStringLiteral("front-2")));

    // Shown: the mark goes, and the window's controls follow.
    w.session_tabs->setCurrentIndex(0);
    QCOMPARE(tab_text(0), title_a);
    QCOMPARE(w.connection_label->text(), QStringLiteral("当前连接: 甲(双击断开)"));
    QCOMPARE(w.terminal(), a->terminal());

    // A catalogue command goes to the page in front alone; a later command to
    // the other page shows that no copy went there.
    w.commands.insert(QStringLiteral("工具"), {{QStringLiteral("算"), "echo listed-$((3+3))"}});
    w.category_list->addItem(QStringLiteral("工具"));
    w.category_list->setCurrentRow(w.category_list->count() - 1);
    w.on_command_selected(w.command_list->item(0));
    WAIT_VERIFY(text_of(a).contains(QStringLiteral("listed-6")), 15000);
    b->send_command(QStringLiteral("echo later-$((4+4))"));
    WAIT_VERIFY(text_of(b).contains(QStringLiteral("later-8")), 15000);
    QVERIFY(!text_of(b).contains(QStringLiteral("listed-6")));
    QVERIFY(Dialogs::shown().isEmpty());
}

// "发送到所有会话" marks the box, and the box's and the catalogue's commands
// reach every connected session, never one that ended. With one page left it
// goes off and out of sight.
void SessionTabsTest::send_to_all_reaches_every_connected_session() {
    SSHClient& w = *m_window;
    connect_both();
    // A third page, the same server as the first ("复制会话"), whose session
    // then ends.
    tab_action(0, "duplicate_session")->trigger();
    QCOMPARE(w.session_tabs->count(), 3);
    SessionPage* ended = w.pages().at(2);
    QCOMPARE(ended->server().name, QStringLiteral("甲"));
    WAIT_VERIFY(ended->connected(), 15000);
    ended->send_command(QStringLiteral("exit"));
    WAIT_VERIFY(ended->ended(), 15000);
    QCOMPARE(tab_text(2), QStringLiteral("甲 (2)（已结束）"));

    const QString placeholder = w.command_input->placeholderText();
    const QString look = w.command_input->styleSheet();
    w.send_to_all->click();
    QCOMPARE(w.command_input->placeholderText(), QStringLiteral("发送到所有会话..."));
    QVERIFY(w.command_input->styleSheet() != look);
    w.command_input->setPlainText(QStringLiteral("echo all-$((5+5))"));
    QTest::keyClick(w.command_input, Qt::Key_Return);
    QCOMPARE(w.command_input->toPlainText(), QString());
    w.commands.insert(QStringLiteral("工具"), {{QStringLiteral("算"), "echo listed-$((6+6))"}});
    w.category_list->addItem(QStringLiteral("工具"));
    w.category_list->setCurrentRow(w.category_list->count() - 1);
    w.on_command_selected(w.command_list->item(0));
    for (int i = 0; i < 2; ++i) {
        SessionPage* page = w.pages().at(i);
        WAIT_VERIFY(text_of(page).contains(QStringLiteral("all-10")), 15000);
        WAIT_VERIFY(text_of(page).contains(QStringLiteral("listed-12")), 15000);
    }
    QVERIFY(!text_of(ended).contains(QStringLiteral("all-10")));
    QVERIFY(!text_of(ended).contains(QStringLiteral("listed-12")));
    QVERIFY(ended->ended());
    QVERIFY(Dialogs::shown().isEmpty());

    // Down to one page: the box sends as ever.
    Dialogs::set_next_answer(QMessageBox::Yes);
    tab_action(0, "close_other_sessions")->trigger();
    QCOMPARE(w.session_tabs->count(), 1);
    QVERIFY(!w.send_to_all->isChecked());
    QVERIFY(w.send_to_all->isHidden());
    QCOMPARE(w.command_input->placeholderText(), placeholder);
    QCOMPARE(w.command_input->styleSheet(), look);
}

// Ending the session in front (the connection label), then reconnecting it
// from its tab's menu and closing it with its close button: the other page's
// session goes on throughout.
void SessionTabsTest::ending_closing_and_reconnecting_one_page() {
    SSHClient& w = *m_window;
    connect_both();
    SessionPage* a = w.pages().at(0);
    SessionPage* b = w.pages().at(1);
    QPointer<SSHThread> worker_a = a->worker();

    QTest::mouseDClick(w.connection_label, Qt::LeftButton);
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().text, QStringLiteral("正在断开服务器连接..."));
    QVERIFY(b->ended());
    QCOMPARE(tab_text(1), QStringLiteral("乙（已结束）"));
    QVERIFY(w.connection_label->isHidden());
    QVERIFY(w.upload_btn->isHidden());
    QVERIFY(a->connected());
    QCOMPARE(a->worker(), worker_a.data());
    // Nothing left to send to in front.
    w.command_input->setPlainText(QStringLiteral("echo nobody"));
    w.send_command();
    QCOMPARE(Dialogs::shown().last().text, QStringLiteral("请先连接到服务器"));
    QVERIFY(!tab_action(0, "reconnect_session")->isEnabled());

    // The same server again, on the same page.
    tab_action(1, "reconnect_session")->trigger();
    QCOMPARE(w.session_tabs->count(), 2);
    QCOMPARE(w.current_page(), b);
    QCOMPARE(tab_text(1), QStringLiteral("乙"));
    QCOMPARE(w.connection_label->text(), QStringLiteral("当前连接: 乙(双击断开)"));
    WAIT_VERIFY(b->connected(), 15000);
    w.command_input->setPlainText(QStringLiteral("echo again-$((7+7))"));
    w.send_command();
    WAIT_VERIFY(text_of(b).contains(QStringLiteral("again-14")), 15000);

    // Its close button asks while it runs; "否" keeps it.
    Dialogs::reset();
    QTabBar* bar = w.session_tabs->tabBar();
    const auto side = static_cast<QTabBar::ButtonPosition>(
        bar->style()->styleHint(QStyle::SH_TabBar_CloseButtonPosition, nullptr, bar));
    const auto close_button = [bar, side] {
        return qobject_cast<QAbstractButton*>(bar->tabButton(1, side));
    };
    QVERIFY(close_button());
    close_button()->click();
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().kind, Dialogs::Kind::Question);
    QCOMPARE(Dialogs::shown().first().text, QStringLiteral("会话“乙”正在运行，确定关闭？"));
    QCOMPARE(Dialogs::shown().first().buttons, (QStringList{"关闭", "取消"}));
    QCOMPARE(w.session_tabs->count(), 2);
    QVERIFY(b->connected());
    QPointer<SSHThread> worker_b = b->worker();
    QPointer<SessionPage> closed = b;
    Dialogs::set_next_answer(QMessageBox::Yes);
    close_button()->click();
    QCOMPARE(w.session_tabs->count(), 1);
    QVERIFY(w.session_tabs->tabBar()->isHidden());
    WAIT_VERIFY(!worker_b, 5000);
    WAIT_VERIFY(!closed, 5000);

    QCOMPARE(w.current_page(), a);
    QCOMPARE(a->worker(), worker_a.data());
    w.command_input->setPlainText(QStringLiteral("echo still-$((8+8))"));
    w.send_command();
    WAIT_VERIFY(text_of(a).contains(QStringLiteral("still-16")), 15000);
    QCOMPARE(w.connection_label->text(), QStringLiteral("当前连接: 甲(双击断开)"));
}

// In the terminal view Ctrl+Tab, Ctrl+Shift+Tab and Alt+1...9 switch pages
// and never reach a shell; with one page they are the shell's as ever.
void SessionTabsTest::switching_keys_in_terminal_mode() {
    SSHClient& w = *m_window;
    w.set_terminal_mode(true);
    w.connect_ssh(server(*m_ssh_a, QStringLiteral("甲")));
    SessionPage* a = w.current_page();
    WAIT_VERIFY(a->connected(), 15000);
    QSignalSpy sent_a(a->terminal_view(), &TerminalView::send_signal);
    a->terminal_view()->setFocus();
    WAIT_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(a->terminal_view()), 5000);
    QTest::keyClick(a->terminal_view(), Qt::Key_1, Qt::AltModifier);
    QCOMPARE(sent_a.size(), 1);
    QCOMPARE(sent_a.first().first().toByteArray(), QByteArray("\x1b"
                                                              "1"));
    sent_a.clear();

    w.connect_ssh(server(*m_ssh_b, QStringLiteral("乙")));
    SessionPage* b = w.current_page();
    WAIT_VERIFY(b->connected(), 15000);
    QVERIFY(b->showing_terminal_view());
    QSignalSpy sent_b(b->terminal_view(), &TerminalView::send_signal);
    const auto press = [](int key, Qt::KeyboardModifiers modifiers) {
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClick(focus, static_cast<Qt::Key>(key), modifiers);
    };
    WAIT_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b->terminal_view()), 5000);
    press(Qt::Key_1, Qt::AltModifier);
    QCOMPARE(w.current_page(), a);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(a->terminal_view()));
    press(Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(w.current_page(), b);
    press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(w.current_page(), a);
    press(Qt::Key_2, Qt::AltModifier);
    QCOMPARE(w.current_page(), b);
    // Past the last page: nothing happens.
    press(Qt::Key_3, Qt::AltModifier);
    QCOMPARE(w.current_page(), b);
    QCOMPARE(sent_a.size(), 0);
    QCOMPARE(sent_b.size(), 0);
    // Any other key still goes to the shell in front.
    press(Qt::Key_X, Qt::NoModifier);
    QCOMPARE(sent_b.size(), 1);
    QCOMPARE(sent_a.size(), 0);
}

void SessionTabsTest::closing_the_window_data() {
    QTest::addColumn<bool>("second_session");
    QTest::addColumn<bool>("quit");
    QTest::newRow("one session: no question") << false << true;
    QTest::newRow("two sessions, 否: the window stays") << true << false;
    QTest::newRow("two sessions, 是: both end") << true << true;
}

// With two or more sessions running the window asks before it closes.
void SessionTabsTest::closing_the_window() {
    QFETCH(bool, second_session);
    QFETCH(bool, quit);
    SSHClient& w = *m_window;
    if (second_session) {
        connect_both();
    } else {
        w.connect_ssh(server(*m_ssh_a, QStringLiteral("甲")));
        WAIT_VERIFY(w.current_page()->connected(), 15000);
    }
    QList<QPointer<SSHThread>> workers;
    for (SessionPage* page : w.pages()) workers.append(page->worker());
    if (quit && second_session) Dialogs::set_next_answer(QMessageBox::Yes);
    QCOMPARE(w.close(), quit);
    if (second_session) {
        QCOMPARE(Dialogs::shown().size(), 1);
        QCOMPARE(Dialogs::shown().first().kind, Dialogs::Kind::Question);
        QCOMPARE(Dialogs::shown().first().text,
                 QStringLiteral("有 2 个会话正在运行（甲、乙），确定退出？"));
        QCOMPARE(Dialogs::shown().first().buttons, (QStringList{"退出", "取消"}));
    } else {
        QVERIFY(Dialogs::shown().isEmpty());
    }
    for (const QPointer<SSHThread>& worker : workers) {
        if (quit)
            QVERIFY(worker.isNull() || !worker->isRunning());
        else
            QVERIFY(worker && worker->has_channel());
    }
}

// The twenty-first session is refused with a box; the twenty stay.
void SessionTabsTest::twenty_sessions_at_most() {
    SSHClient& w = *m_window;
    // A server that never answers keeps each session connecting meanwhile.
    QTemporaryDir root;
    SshFixture::Options options;
    options.silent = true;
    SshFixture silent(root.path(), options);
    QVERIFY2(silent.started(), qPrintable(silent.start_error()));
    for (int i = 1; i <= SSHClient::kMaxSessions; ++i)
        w.connect_ssh(server(silent, QStringLiteral("s%1").arg(i)));
    QCOMPARE(w.session_tabs->count(), SSHClient::kMaxSessions);
    QVERIFY(Dialogs::shown().isEmpty());
    w.connect_ssh(server(*m_ssh_a, QStringLiteral("甲")));
    QCOMPARE(w.session_tabs->count(), SSHClient::kMaxSessions);
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().kind, Dialogs::Kind::Warning);
    QVERIFY2(Dialogs::shown().first().text.contains(QStringLiteral("20")),
             qPrintable(Dialogs::shown().first().text));
    for (SessionPage* page : w.pages()) QVERIFY(page->server().name != QStringLiteral("甲"));
    // "复制会话" is a new session too.
    tab_action(0, "duplicate_session")->trigger();
    QCOMPARE(w.session_tabs->count(), SSHClient::kMaxSessions);
    QCOMPARE(Dialogs::shown().size(), 2);
}

// Pages with one name get titles of their own, and the questions name them.
// The first page is not marked when the second's opening resizes it and its
// shell answers that; output after that marks it.
void SessionTabsTest::sessions_to_one_server_are_told_apart() {
    SSHClient& w = *m_window;
    // A shell on a pseudo-terminal, which hears of size changes. (That test
    // server keeps only its newest terminal session answering: the second
    // page goes to the other server, under the same name.)
    QTemporaryDir root;
    SshFixture::Options options;
    options.tty = true;
    SshFixture tty(root.path(), options);
    QVERIFY2(tty.started(), qPrintable(tty.start_error()));
    w.set_terminal_mode(true);
    w.connect_ssh(server(tty, QStringLiteral("本机")));
    SessionPage* a = w.current_page();
    WAIT_VERIFY(a->connected(), 15000);
    // The view has its size (the window's controls for a connected session
    // took their room) and the server has it.
    const auto size_heard = [&tty, a] {
        const QStringList sizes = tty.records().filter(QRegularExpression("^(pty|window-change) "));
        return !sizes.isEmpty() &&
               sizes.last().endsWith(QStringLiteral(" %1 %2")
                                         .arg(a->terminal_view()->columns())
                                         .arg(a->terminal_view()->screen_rows())) &&
               !a->answering_size_change();
    };
    WAIT_VERIFY(size_heard(), 15000);
    // A program that prints when the terminal's size changes, as a shell
    // drawing its prompt again does.
    a->send_command(
        QStringLiteral("sh -c 'trap \"echo resized-$((2+3))\" WINCH; echo ready-$((1+1)); "
                       "while :; do sleep 0.1; done'"));
    WAIT_VERIFY(text_of(a).contains(QStringLiteral("ready-2")), 15000);
    QVERIFY(size_heard());
    const int changes = tty.records().filter(QStringLiteral("window-change")).size();

    w.connect_ssh(server(*m_ssh_a, QStringLiteral("本机")));
    SessionPage* b = w.current_page();
    QVERIFY(b != a);
    QCOMPARE(tab_text(0), QStringLiteral("本机"));
    QCOMPARE(tab_text(1), QStringLiteral("本机 (2)"));
    WAIT_VERIFY(b->connected(), 15000);
    // The tab bar took some of the first view's height: its shell heard of
    // it and answered, behind the second page.
    WAIT_VERIFY(text_of(a).contains(QStringLiteral("resized-5")), 15000);
    QVERIFY2(tty.records().filter(QStringLiteral("window-change")).size() > changes,
             qPrintable(tty.records().join(", ") + " | " + text_of(a)));
    QCOMPARE(tab_text(0), QStringLiteral("本机"));

    // Output that is news marks it.
    WAIT_VERIFY(!a->answering_size_change(), 5000);
    QString error;
    QVERIFY2(a->worker()->write_shell(QByteArray("\x03"), &error), qPrintable(error));
    a->send_command(QStringLiteral("echo news-$((3+4))"));
    WAIT_VERIFY(text_of(a).contains(QStringLiteral("news-7")), 15000);
    QCOMPARE(tab_text(0), QStringLiteral("● 本机"));

    // Closing asks by the tab's title.
    w.close_tab(1);
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().text, QStringLiteral("会话“本机 (2)”正在运行，确定关闭？"));
    QCOMPARE(Dialogs::shown().first().buttons, (QStringList{"关闭", "取消"}));
    QCOMPARE(w.session_tabs->count(), 2);
    // A page of that name opened later takes the number the closed one left.
    Dialogs::set_next_answer(QMessageBox::Yes);
    w.close_tab(1);
    QCOMPARE(w.session_tabs->count(), 1);
    w.connect_ssh(server(*m_ssh_a, QStringLiteral("本机")));
    QCOMPARE(tab_text(0), QStringLiteral("本机"));
    QCOMPARE(tab_text(1), QStringLiteral("本机 (2)"));
}

QTEST_MAIN(SessionTabsTest)
#include "test_session_tabs.moc"
