/*
 * Drives ServerManager and ServerDialog through their real widgets against a temporary store,
 * checking paging, search, editing, deletion and connecting by what the table, the labels and the
 * database show afterwards. Each test fills its own ServerFixture first and then builds the
 * manager, whose constructor already reads the first page. Message boxes are collected by Dialogs
 * and inspected through Dialogs::shown(), while the editor is a real modal dialog that blocks the
 * caller. For that reason when_modal() has to be armed before the press or click that opens the
 * editor. Widgets are looked up by object name, so those names are a contract between the dialogs
 * and these tests.
 */
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include "common/database.h"
#include "common/dialogs.h"
#include "servers/server_dialog.h"
#include "servers/server_manager.h"
#include "support/server_fixture.h"
#include "support/shown_text.h"

namespace {
// The result is dereferenced unchecked by the callers, so renaming the object in ServerManager
// ends in a null pointer here and not in a readable failure.
QTableWidget* table(const ServerManager& manager) {
    return manager.findChild<QTableWidget*>("server_table");
}
QString page_label(const ServerManager& manager) {
    return manager.findChild<QLabel*>("page_label")->text();
}
QPushButton* button(const ServerManager& manager, const char* name) {
    return manager.findChild<QPushButton*>(name);
}
// Reads just the page on display, top to bottom. It suits columns 0 to 3, which hold text items;
// the action columns 4 to 6 are reached through cellWidget() in press().
QStringList column(const ServerManager& manager, int column) {
    QStringList result;
    for (int row = 0; row < table(manager)->rowCount(); ++row)
        result.append(table(manager)->item(row, column)->text());
    return result;
}
// Presses one of the row's action labels ("connect_label", "edit_label", "delete_label").
void press(const ServerManager& manager, int row, const char* label) {
    // The label name picks the column: "edit_label" gives index 1 and so column 5. A name that is
    // neither of the first two falls through to the delete column, where the objectName comparison
    // below catches a misspelling.
    const int columns[] = {4, 5, 6};
    const int index = QByteArray(label) == "connect_label" ? 0
                      : QByteArray(label) == "edit_label"  ? 1
                                                           : 2;
    QWidget* widget = table(manager)->cellWidget(row, columns[index]);
    // A failed check returns from this helper alone. The calling test carries on, so its own later
    // checks run against an unchanged window.
    QVERIFY(widget);
    QCOMPARE(widget->objectName(), QString::fromLatin1(label));
    // A press without a release is enough to set off the action, unlike the real buttons, which
    // the tests click.
    QTest::mousePress(widget, Qt::LeftButton);
}
// Works on the next modal dialog once it is open (the editor runs its own event loop).
void when_modal(std::function<void(ServerDialog*)> work) {
    // Parented to the application so that cleanup() can find it by name if the expected dialog
    // never opens.
    auto* timer = new QTimer(qApp);
    timer->setObjectName("modal_timer");
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, work] {
        // Until a ServerDialog is the active modal widget the cast yields null and the timer tries
        // again 10 ms later.
        auto* dialog = qobject_cast<ServerDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        // Stopped before the work runs, so that it happens once even if the work spins an event
        // loop. deleteLater() rather than delete, because the lambda now running belongs to this
        // timer's connection. The work has to close the dialog, otherwise the press that opened it
        // does not return.
        timer->stop();
        timer->deleteLater();
        work(dialog);
    });
    timer->start();
}
// Sets the fields without saving; the caller follows with save_server(). The port is a QVariant
// and goes in as text, so 2222 is typed as "2222".
void fill(ServerDialog* dialog, const ServerRecord& server) {
    dialog->findChild<QLineEdit*>("name_edit")->setText(server.name);
    dialog->findChild<QLineEdit*>("ip_edit")->setText(server.ip);
    dialog->findChild<QLineEdit*>("port_edit")->setText(server.port.toString());
    dialog->findChild<QLineEdit*>("username_edit")->setText(server.username);
    dialog->findChild<QLineEdit*>("password_edit")->setText(server.password);
}
// Builds the expected names in the order given, so a call states both which servers are listed and
// how they are sorted: {3, 1} means server-3 above server-1.
QStringList numbered(std::initializer_list<int> numbers) {
    QStringList names;
    for (int n : numbers) names.append(QStringLiteral("server-%1").arg(n));
    return names;
}
}  // namespace

// Qt Test runs each private slot as a test, taking its rows from the slot of the same name with
// "_data" appended. init() and cleanup() surround every single data row, so no dialog record or
// prepared answer carries over.
class ServerManagerTest : public QObject {
    Q_OBJECT

private slots:
    // Has to be on before a manager is built, since the constructor itself can report an error
    // when its first read fails.
    void init() { Dialogs::set_test_mode(true); }
    void cleanup();

    void pages_data();
    void pages();
    void delete_only_row_on_last_page();
    void search_data();
    void search();
    void clearing_search_lists_oldest_first();
    void editor_changes_reload_the_list();
    void connect_closes_the_manager_data();
    void connect_closes_the_manager();
    void key_and_agent_servers_listed_and_handed_over();
    void damaged_password_is_never_used();
    void unreadable_database_until_first_read();
    void awkward_values_stored_and_shown_exactly_data();
    void awkward_values_stored_and_shown_exactly();
    void port_that_is_no_number_shown_and_handed_over();
};

void ServerManagerTest::cleanup() {
    Dialogs::reset();
    // A timer is left over when the dialog it waited for did not open. Its work may hold
    // references to locals of the finished test and would fire on the next test's editor, so it is
    // deleted here at once.
    for (QTimer* timer : qApp->findChildren<QTimer*>("modal_timer", Qt::FindDirectChildrenOnly))
        delete timer;
}

void ServerManagerTest::pages_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("labels");  // one per page, from the first read on
    QTest::addColumn<QList<QStringList>>("pages");
    // With no servers the page count is 0 while the current page stays 1, hence "1/0". The list
    // still needs one empty page, because the test reads one entry of pages for each label.
    QTest::newRow("none") << 0 << QStringList{"第1/0页 共0条"} << QList<QStringList>{{}};
    // Pages hold ten rows, newest first: 11 servers give server-11 to server-2 on page one and
    // leave server-1 alone on page two.
    QTest::newRow("eleven") << 11 << QStringList{"第1/2页 共11条", "第2/2页 共11条"}
                            << QList<QStringList>{numbered({11, 10, 9, 8, 7, 6, 5, 4, 3, 2}),
                                                  numbered({1})};
    QTest::newRow("twenty-five") << 25
                                 << QStringList{"第1/3页 共25条", "第2/3页 共25条",
                                                "第3/3页 共25条"}
                                 << QList<QStringList>{
                                        numbered({25, 24, 23, 22, 21, 20, 19, 18, 17, 16}),
                                        numbered({15, 14, 13, 12, 11, 10, 9, 8, 7, 6}),
                                        numbered({5, 4, 3, 2, 1})};
}

void ServerManagerTest::pages() {
    QFETCH(int, count);
    QFETCH(QStringList, labels);
    QFETCH(QList<QStringList>, pages);
    ServerFixture fixture;
    fixture.add_numbered(count);
    ServerManager manager(fixture.paths(), nullptr);
    QVERIFY(Dialogs::shown().isEmpty());
    QCOMPARE(manager.windowTitle(), QStringLiteral("服务器管理"));
    QCOMPARE(manager.db_path(), fixture.db_path());
    QCOMPARE(table(manager)->columnCount(), 7);

    for (int page = 0; page < labels.size(); ++page) {
        // The first page comes from the constructor; later ones are reached by clicking, which
        // also proves that the button was enabled, as a disabled one ignores clicks.
        if (page > 0) QTest::mouseClick(button(manager, "next_btn"), Qt::LeftButton);
        QCOMPARE(page_label(manager), labels.at(page));
        QCOMPARE(column(manager, 0), pages.at(page));
        QCOMPARE(button(manager, "prev_btn")->isEnabled(), page > 0);
        // For 25 servers there are three labels, so "next" is enabled at index 0 and 1 and
        // disabled at index 2. With no servers both buttons are disabled.
        QCOMPARE(button(manager, "next_btn")->isEnabled(), page + 1 < labels.size());
    }
    if (count > 0) {
        QCOMPARE(column(manager, 2).first(), QStringLiteral("22"));
        // The last page ends with server-1, whose password "pw-1" has four characters.
        QCOMPARE(column(manager, 3).last(), QStringLiteral("****"));
        // Exactly this flag: the cell can be neither selected nor edited in place.
        QCOMPARE(table(manager)->item(0, 3)->flags(), Qt::ItemIsEnabled);
        QTest::mouseClick(button(manager, "prev_btn"), Qt::LeftButton);
        // The loop ended on the last page, so one step back is the label before the last: index 0
        // for 11 servers, index 1 for 25. This needs at least two labels, so a new data row with 1
        // to 10 servers would index -1.
        QCOMPARE(page_label(manager), labels.at(labels.size() - 2));
    }
}

void ServerManagerTest::delete_only_row_on_last_page() {
    ServerFixture fixture;
    fixture.add_numbered(11);
    ServerManager manager(fixture.paths(), nullptr);
    manager.next_page();
    QCOMPARE(column(manager, 0), numbered({1}));

    press(manager, 0, "delete_label");  // answered No
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().at(0).title, QStringLiteral("确认删除"));
    QCOMPARE(Dialogs::shown().at(0).text, QStringLiteral("确定要删除服务器 \"server-1\" 吗？"));
    QCOMPARE(fixture.rows().size(), 11);
    QCOMPARE(column(manager, 0), numbered({1}));

    // Set before the press, because the question is asked and answered while the press is being
    // handled.
    Dialogs::set_next_answer(QMessageBox::Yes);
    press(manager, 0, "delete_label");
    QCOMPARE(fixture.rows().size(), 10);
    // The manager stays on page 2 although the ten remaining servers fit on one page. The table is
    // therefore empty, the label reads "2/1", and "previous" must remain enabled as the way back.
    QCOMPARE(table(manager)->rowCount(), 0);
    QCOMPARE(page_label(manager), QStringLiteral("第2/1页 共10条"));
    QVERIFY(button(manager, "prev_btn")->isEnabled());
    QVERIFY(!button(manager, "next_btn")->isEnabled());
    QTest::mouseClick(button(manager, "prev_btn"), Qt::LeftButton);
    QCOMPARE(column(manager, 0), numbered({11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
}

void ServerManagerTest::search_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("first_page");
    // "ser-2" occurs in user-2 and user-20 to user-25, seven in all, but not in any "server-N"
    // name, so the hits must come from the user name.
    QTest::newRow("part of a user name")
        << "ser-2"
        << "第1/1页 共7条" << numbered({2, 20, 21, 22, 23, 24, 25});
    // Letter case and surrounding blanks make no difference: the result is the same as for the row
    // above.
    QTest::newRow("any case, spaces around")
        << "  USER-2\t"
        << "第1/1页 共7条" << numbered({2, 20, 21, 22, 23, 24, 25});
    QTest::newRow("address") << "10.0.0.7"
                             << "第1/1页 共1条" << numbered({7});
    // Matches server-1 and server-10 to server-19, eleven in all, so server-19 falls to the second
    // page. Search results run oldest first, the reverse of the list at start.
    QTest::newRow("name") << "server-1"
                          << "第1/2页 共11条" << numbered({1, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    QTest::newRow("nothing matches") << "zzz"
                                     << "第1/0页 共0条" << QStringList();
    // Blanks filter nothing out, yet typing them still switches the list to oldest first.
    QTest::newRow("only spaces") << "   "
                                 << "第1/3页 共25条" << numbered({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

void ServerManagerTest::search() {
    QFETCH(QString, text);
    QFETCH(QString, label);
    QFETCH(QStringList, first_page);
    ServerFixture fixture;
    fixture.add_numbered(25);
    ServerManager manager(fixture.paths(), nullptr);
    // Starts from page 2 so that the expected labels also prove that a search goes back to page 1.
    manager.next_page();
    // Typed one character at a time, so the list passes through the results of each prefix before
    // the final text is checked.
    QTest::keyClicks(manager.findChild<QLineEdit*>("search_input"), text);
    QVERIFY(Dialogs::shown().isEmpty());
    QCOMPARE(page_label(manager), label);
    QCOMPARE(column(manager, 0), first_page);
}

void ServerManagerTest::clearing_search_lists_oldest_first() {
    ServerFixture fixture;
    fixture.add_numbered(25);
    ServerManager manager(fixture.paths(), nullptr);
    auto* search = manager.findChild<QLineEdit*>("search_input");
    QTest::keyClicks(search, "server");
    manager.next_page();
    QCOMPARE(page_label(manager), QStringLiteral("第2/3页 共25条"));
    // Emptying the field is itself a search: it returns to page 1 and keeps the oldest-first order
    // instead of going back to the newest-first list of a new manager.
    search->clear();
    QCOMPARE(page_label(manager), QStringLiteral("第1/3页 共25条"));
    QCOMPARE(column(manager, 0), numbered({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

void ServerManagerTest::editor_changes_reload_the_list() {
    ServerFixture fixture;
    fixture.add_numbered(3);
    ServerManager manager(fixture.paths(), nullptr);
    // Connected before any edit so that the counts below include the first one. The signal's first
    // argument is the saved name, which after a rename is the new one.
    QSignalSpy updated(&manager, &ServerManager::server_dialog_data_updated);
    auto* search = manager.findChild<QLineEdit*>("search_input");
    QTest::keyClicks(search, "server");
    QCOMPARE(column(manager, 0), numbered({1, 2, 3}));

    // "编辑" hands the editor the record with its clear password; a rename keeps the place.
    QString password_seen;
    // The captures by reference are valid because press() does not return until the editor has
    // closed, so the work runs while these locals still exist.
    when_modal([&](ServerDialog* dialog) {
        password_seen = dialog->findChild<QLineEdit*>("password_edit")->text();
        dialog->findChild<QLineEdit*>("name_edit")->setText("renamed");
        dialog->save_server();
    });
    press(manager, 1, "edit_label");
    QCOMPARE(password_seen, QStringLiteral("pw-2"));
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.at(0).at(0).toString(), QStringLiteral("renamed"));
    // The reload after a save is unfiltered and newest first, even though the search field keeps
    // its text: "renamed" does not contain "server" and is listed all the same.
    QCOMPARE(column(manager, 0), QStringList({"server-3", "renamed", "server-1"}));
    QCOMPARE(search->text(), QStringLiteral("server"));

    // A new server comes first.
    when_modal([](ServerDialog* dialog) {
        // The fields in braces are name, address, user name, port and password, in that order; the
        // same order holds wherever a ServerRecord is built here.
        fill(dialog, {"newest", "10.1.1.1", "root", 22, "pw"});
        dialog->save_server();
    });
    QTest::mouseClick(button(manager, "new_server_btn"), Qt::LeftButton);
    QCOMPARE(updated.count(), 2);
    QCOMPARE(column(manager, 0), QStringList({"newest", "server-3", "renamed", "server-1"}));

    // Cancelling changes nothing.
    when_modal([](ServerDialog* dialog) {
        dialog->findChild<QLineEdit*>("name_edit")->setText("discarded");
        dialog->findChild<QPushButton*>("cancel_btn")->click();
    });
    // Row 0 is "newest". Neither the signal count nor the list may change, which shows that the
    // edited name was dropped with the dialog.
    press(manager, 0, "edit_label");
    QCOMPARE(updated.count(), 2);
    QCOMPARE(column(manager, 0), QStringList({"newest", "server-3", "renamed", "server-1"}));
    QVERIFY(Dialogs::shown().isEmpty());
}

void ServerManagerTest::key_and_agent_servers_listed_and_handed_over() {
    ServerFixture fixture;
    fixture.add({"pw", "10.0.0.1", "root", 22, "secret"});
    ServerRecord key{"key", "10.0.0.2", "root", 22, "phrase"};
    // The authentication method is set apart from the braces; a record without it, such as "pw"
    // above, is treated as a password login.
    key.auth = AuthMethod::key_file;
    key.key_file = "/home/me/.ssh/id_ed25519";
    fixture.add(key);
    ServerRecord agent{"agent", "10.0.0.3", "root", 22, ""};
    agent.auth = AuthMethod::agent;
    fixture.add(agent);
    QList<ServerRecord> connected;
    ServerManager manager(fixture.paths(),
                          [&](const ServerRecord& server) { connected.append(server); });
    manager.show();
    QCOMPARE(column(manager, 0), QStringList({"agent", "key", "pw"}));
    // Key and agent logins show a word in the password column, even though the key record has a
    // password stored. For "pw" the six stars match the six letters of "secret".
    QCOMPARE(column(manager, 3), QStringList({"代理", "密钥", "******"}));

    press(manager, 1, "connect_label");
    QCOMPARE(connected.size(), 1);
    QCOMPARE(int(connected.at(0).auth), int(AuthMethod::key_file));
    QCOMPARE(connected.at(0).key_file, key.key_file);
    // For a key login the password field is handed over as well, next to the key file path.
    QCOMPARE(connected.at(0).password, QStringLiteral("phrase"));
}

void ServerManagerTest::connect_closes_the_manager_data() {
    QTest::addColumn<bool>("with_callback");
    QTest::addColumn<bool>("connect_fails");
    QTest::newRow("connected") << true << false;
    QTest::newRow("server unreachable") << true << true;
    QTest::newRow("no main window") << false << false;
}

void ServerManagerTest::connect_closes_the_manager() {
    QFETCH(bool, with_callback);
    QFETCH(bool, connect_fails);
    ServerFixture fixture;
    fixture.add_numbered(2);
    QList<ServerRecord> connected;
    // Stays an empty function when the row asks for no callback, which is how the manager is told
    // that nothing can take the connection.
    std::function<void(const ServerRecord&)> connect_ssh;
    if (with_callback) {
        connect_ssh = [&](const ServerRecord& server) {
            connected.append(server);
            // The callback returns nothing, so a failure shows up solely as a dialog. The manager
            // cannot tell it from success and is expected to close in both cases.
            if (connect_fails) Dialogs::critical(nullptr, "连接错误", "Timeout connecting");
        };
    }
    ServerManager manager(fixture.paths(), connect_ssh);
    manager.show();
    // Row 1 is server-1, the older of the two, as the list starts with the newest.
    press(manager, 1, "connect_label");

    if (!with_callback) {
        QVERIFY(manager.isVisible());
        // Rejected is also the value a QDialog has before it finishes, so the visibility check is
        // what shows that the manager stayed open.
        QCOMPARE(manager.result(), int(QDialog::Rejected));
        return;
    }
    QCOMPARE(connected.size(), 1);
    const ServerRecord& server = connected.at(0);
    QCOMPARE(QStringList({server.name, server.ip, server.username, server.password}),
             QStringList({"server-1", "10.0.0.1", "user-1", "pw-1"}));
    QCOMPARE(server.port.toInt(), 22);
    QCOMPARE(manager.result(), int(QDialog::Accepted));
    QVERIFY(!manager.isVisible());
}

void ServerManagerTest::damaged_password_is_never_used() {
    ServerFixture fixture;
    fixture.add_numbered(1);
    {
        // The inner scope destroys this connection before the manager opens the same database.
        // Writing through Database directly puts the value in the column as it stands.
        Database db(fixture.db_path());
        QVERIFY(db.exec("UPDATE servers SET password = ? WHERE name = ?",
                        {"$kv1$AAAAdamaged", "server-1"}));
    }
    int connects = 0;
    ServerManager manager(fixture.paths(), [&](const ServerRecord&) { ++connects; });
    // Six stars stand in when the password cannot be read. They follow neither the four characters
    // of "pw-1" nor the sixteen of the stored text, so the real length is not to be inferred from
    // them.
    QCOMPARE(column(manager, 3), QStringList({"******"}));
    QVERIFY(shown_tooltip(table(manager)->item(0, 3)->toolTip()).startsWith("密码无法读取: "));

    press(manager, 0, "connect_label");
    // The callback must not run at all, and the manager stays unaccepted so that the user can go
    // on to edit the entry.
    QCOMPARE(connects, 0);
    QCOMPARE(manager.result(), int(QDialog::Rejected));
    QCOMPARE(Dialogs::shown().size(), 1);
    QVERIFY(Dialogs::shown().at(0).text.startsWith("无法读取服务器 \"server-1\" 的密码: "));

    // The editor starts with an empty password, so the damaged value is never saved back.
    QString password_seen = "unset";
    when_modal([&](ServerDialog* dialog) {
        password_seen = dialog->findChild<QLineEdit*>("password_edit")->text();
        dialog->reject();
    });
    press(manager, 0, "edit_label");
    QCOMPARE(password_seen, QString());
}

void ServerManagerTest::unreadable_database_until_first_read() {
    ServerFixture fixture;
    fixture.add_numbered(3);
    // The intact database is kept under another name so that it can be put back while the manager
    // is still open.
    const QString good = fixture.db_path() + ".good";
    QVERIFY(QFile::rename(fixture.db_path(), good));
    {
        QFile broken(fixture.db_path());
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // Filled with text where a database header belongs. The scope closes the file, and so
        // flushes it, before the manager tries to read it.
        broken.write(QByteArray(4096, 'x'));
    }
    ServerManager manager(fixture.paths(), nullptr);
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().at(0).title, QStringLiteral("错误"));
    QCOMPARE(Dialogs::shown().at(0).text,
             QStringLiteral("加载服务器列表失败: file is not a database"));
    // Before the first successful read no totals are known, so the label shows the page number
    // alone. The button's style check below marks the same state.
    QCOMPARE(page_label(manager), QStringLiteral("第 1 页"));
    QVERIFY(button(manager, "next_btn")->styleSheet().contains("#f8f9fa"));
    // Neither turns the page nor reads again: the dialog count would otherwise be past 2 after the
    // single keystroke below.
    QTest::mouseClick(button(manager, "next_btn"), Qt::LeftButton);
    QCOMPARE(page_label(manager), QStringLiteral("第 1 页"));
    QCOMPARE(table(manager)->rowCount(), 0);

    // Every search tries again until a read succeeds.
    auto* search = manager.findChild<QLineEdit*>("search_input");
    // One character is one search, so exactly one more error is added to the one from the
    // constructor.
    QTest::keyClicks(search, "s");
    QCOMPARE(Dialogs::shown().size(), 2);
    // The broken file has to go first, because QFile::rename() does not overwrite an existing
    // target.
    QVERIFY(QFile::remove(fixture.db_path()));
    QVERIFY(QFile::rename(good, fixture.db_path()));
    // The text is now "se", which matches all three servers. The read succeeds, so no dialog is
    // added, and the rows come in search order, oldest first.
    QTest::keyClicks(search, "e");
    QCOMPARE(Dialogs::shown().size(), 2);
    QCOMPARE(page_label(manager), QStringLiteral("第1/1页 共3条"));
    QVERIFY(!button(manager, "next_btn")->styleSheet().contains("#f8f9fa"));
    QCOMPARE(column(manager, 0), numbered({1, 2, 3}));
}

void ServerManagerTest::awkward_values_stored_and_shown_exactly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("characters");  // in the password
    QTest::newRow("quotes") << "it's \"web\""
                            << "10.0.0.1'"
                            << "o'neil"
                            << "p'a\"ss`" << 7;
    QTest::newRow("statements") << "x'); DROP TABLE servers; --"
                                << "1.2.3.4; DELETE FROM servers"
                                << "root' OR '1'='1"
                                << "'; UPDATE servers SET name = 'x'; --" << 36;
    QTest::newRow("chinese") << "测试服务器"
                             << "主机.例子.中国"
                             << "管理员"
                             << "密码一二三" << 5;
    // The count is in code points, not UTF-16 units: the two emoji take two units each, so
    // QString::size() would give 5 where 3 stars are expected.
    QTest::newRow("emoji") << "🚀 server"
                           << "10.0.0.2"
                           << "👩‍💻"
                           << "😀🔑x" << 3;
    // Markup and links are text like any other: shown literally, never as a link.
    QTest::newRow("markup") << R"(<a href="https://evil.example/">点此</a><b>x</b>)"
                            << "<i>10.0.0.3</i>"
                            << "<img src=x>"
                            << "<p>pw</p>" << 9;
    // Here the password column is expected to show 10000 stars, so the mask must not be cut short.
    QTest::newRow("ten thousand characters")
        << QString(10000, 'n') << QString(10000, '1') << QString(10000, 'u')
        << QString(10000, QChar(0x5b57)) << 10000;
}

void ServerManagerTest::awkward_values_stored_and_shown_exactly() {
    QFETCH(QString, name);
    QFETCH(QString, ip);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(int, characters);
    ServerFixture fixture;
    // A plain neighbour that must survive. If a value were run as SQL, or an edit or delete
    // reached too far, this row or the row counts would give it away.
    fixture.add({"keep", "10.9.9.9", "root", 22, "k"});
    const ServerRecord typed{name, ip, username, 2222, password};

    // Without a record to edit, the dialog adds a new server. It is not run modally here, so
    // save_server() is called directly and no when_modal() is needed.
    ServerDialog added(fixture.paths(), fixture.db_path(), std::nullopt);
    fill(&added, typed);
    added.save_server();
    QVERIFY(Dialogs::shown().isEmpty());
    auto rows = fixture.rows();
    QCOMPARE(rows.size(), 2);
    // The fixture returns rows oldest first, so the new server is at index 1, whereas the manager
    // lists it at row 0.
    QCOMPARE(QStringList({rows.at(1).second.name, rows.at(1).second.ip, rows.at(1).second.username,
                          rows.at(1).second.password}),
             QStringList({name, ip, username, password}));

    QList<ServerRecord> connected;
    ServerManager manager(fixture.paths(),
                          [&](const ServerRecord& server) { connected.append(server); });
    QCOMPARE(column(manager, 0), QStringList({name, "keep"}));
    QCOMPARE(column(manager, 1).first(), ip);
    QCOMPARE(column(manager, 3).first(), QString(characters, '*'));

    // The name is the key of an edit and of a delete.
    when_modal([](ServerDialog* dialog) {
        dialog->findChild<QLineEdit*>("port_edit")->setText("2200");
        dialog->save_server();
    });
    press(manager, 0, "edit_label");
    rows = fixture.rows();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(1).second.name, name);
    // Only the port was touched in the editor, so the password must come through loading, display
    // and saving unchanged.
    QCOMPARE(rows.at(1).second.password, password);
    QCOMPARE(rows.at(1).second.port.toInt(), 2200);

    press(manager, 0, "connect_label");
    QCOMPARE(connected.size(), 1);
    QCOMPARE(connected.at(0).name, name);
    QCOMPARE(connected.at(0).password, password);

    // Connecting finished the first manager, so the delete is done in a new one. It needs no
    // callback as nothing is connected from it.
    ServerManager again(fixture.paths(), nullptr);
    Dialogs::set_next_answer(QMessageBox::Yes);
    press(again, 0, "delete_label");
    QCOMPARE(Dialogs::shown().last().text,
             QStringLiteral("确定要删除服务器 \"%1\" 吗？").arg(name));
    // The name is part of the message, so the format must be plain text for markup in it to appear
    // as typed.
    QCOMPARE(Dialogs::shown().last().format, Qt::PlainText);
    rows = fixture.rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).second.name, QStringLiteral("keep"));
    QCOMPARE(column(again, 0), QStringList({"keep"}));
}

void ServerManagerTest::port_that_is_no_number_shown_and_handed_over() {
    // A backup can bring a port the database keeps as text or as a fraction.
    ServerFixture fixture;
    // The port travels as a QVariant, which is why a word or 22.5 can be stored and listed where
    // an int would lose it.
    fixture.add({"named", "10.0.0.1", "root", QStringLiteral("ssh"), "a"});
    fixture.add({"fraction", "10.0.0.2", "root", 22.5, "b"});
    QList<ServerRecord> connected;
    ServerManager manager(fixture.paths(),
                          [&](const ServerRecord& server) { connected.append(server); });
    QCOMPARE(column(manager, 0), QStringList({"fraction", "named"}));
    QCOMPARE(column(manager, 2), QStringList({"22.5", "ssh"}));

    when_modal([](ServerDialog* dialog) {
        QCOMPARE(dialog->findChild<QLineEdit*>("port_edit")->text(), QStringLiteral("ssh"));
        dialog->reject();
    });
    press(manager, 1, "edit_label");
    press(manager, 1, "connect_label");
    QCOMPARE(connected.size(), 1);
    // The type is checked as well as the text: converting the port to a number on the way would
    // turn "ssh" into 0.
    QCOMPARE(connected.at(0).port.type(), QVariant::String);
    QCOMPARE(connected.at(0).port.toString(), QStringLiteral("ssh"));
}

QTEST_MAIN(ServerManagerTest)
#include "test_server_manager.moc"
