/*
 * Builds real SSHClient windows and ScriptManager stores in a test home and checks what a local
 * server's answers turn into. One server serves the whole class; tests script its answers through
 * set_control() and may count the requests it logged, so init() clears both first. A window test
 * writes the configuration and then constructs SSHClient, whose constructor runs an event loop
 * while the catalogue loads, so the lists can be checked straight after it. Timers started before
 * the constructor watch or press the splash from inside that wait. The store tests call
 * update_from_remote() and read the outcome back from the database.
 */
#include <QElapsedTimer>
#include <QJsonArray>
#include <QListWidget>
#include <QPushButton>
#include <QSplashScreen>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "app/ssh_client.h"
#include "catalogue/script_manager.h"
#include "common/background_task.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "support/catalogue_test_server.h"
#include "support/shown_text.h"
#include "support/test_home.h"
#include "support/test_window.h"

// "跳过" shows the window without waiting for the fetch, which here would take
// 15 s or more; the bound is a busy machine's margin over the few milliseconds
// it takes.
static constexpr qint64 kSkipBoundMs = 3000;

// Start-up's catalogue load into the command panel, in both running modes, and
// the script store's refresh, against the reference catalogue server over HTTPS.
class CatalogueWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    // Qt Test runs this after a failed test too, so boxes recorded there do not reach the next
    // test's check of Dialogs::shown().
    void cleanup() { Dialogs::reset(); }

    void development_start_fills_the_panel();
    void slow_catalogue_shows_a_splash();
    void skip_shows_the_window_at_once_data();
    void skip_shows_the_window_at_once();
    void packaged_skip_of_the_second_load_keeps_the_first();
    void packaged_start_loads_twice_data();
    void packaged_start_loads_twice();
    void large_catalogue_is_listed();
    void outside_text_in_the_panel_is_literal();
    void each_item_carries_its_own_command_data();
    void each_item_carries_its_own_command();
    void unsigned_catalogue_leaves_the_panel_empty_data();
    void unsigned_catalogue_leaves_the_panel_empty();
    void script_store_refresh();
    void script_store_refresh_fails_twice();
    void script_store_refresh_unexpected_failure_keeps_rows();
    void script_store_refresh_reads_the_declared_charset();
    void script_store_refresh_failed_row_goes_to_second_attempt();

private:
    // Presses the start-up splash's "跳过" once ready() holds while a splash
    // is shown; counts the presses and times the last.
    struct SkipPresser {
        // Asked at each tick while a splash is visible. It must be set before the timer runs,
        // because calling an empty std::function throws.
        std::function<bool()> ready;
        // Fires only while an event loop runs, which during a test means inside the SSHClient
        // constructor. Its slot captures this, so the presser has to stay in place until the timer
        // is stopped or destroyed.
        QTimer timer;
        // Started just before the click; read right after the constructor returns, it gives the
        // time from the press to the window.
        QElapsedTimer since_press;
        // Doubles as the guard against a second click. A test expects exactly 1: with 0 the load
        // ended without the button being pressed, and the measured time would mean nothing.
        int presses = 0;
        void start();
    };
    QStringList categories(const SSHClient& w) const;
    QStringList commands(const SSHClient& w) const;
    int signed_requests() const;

    // Lives as long as the test object, so its scripted answers and its request log carry over
    // from one test to the next until init() clears them.
    CatalogueTestServer m_server;
};

// Test mode goes on before the first window is built, since later tests inspect the recorded
// boxes. If the server does not start, the failure here makes Qt Test skip all the test functions.
void CatalogueWindowTest::initTestCase() {
    Dialogs::set_test_mode(true);
    QString error;
    QVERIFY2(m_server.start({}, &error), qPrintable(error));
}

// Runs before each test function and again before each data row, so every row starts with the
// server's default answers and an empty request log. The exact request counts below depend on
// that.
void CatalogueWindowTest::init() {
    reset_database_registry();
    QVERIFY(m_server.set_control({}));
    m_server.clear_requests();
}

// Gives the texts in row order as the list shows them, with the "====" marks still around the
// category name.
QStringList CatalogueWindowTest::categories(const SSHClient& w) const {
    QStringList names;
    for (int i = 0; i < w.category_list->count(); ++i) names << w.category_list->item(i)->text();
    return names;
}

// Covers the selected category only: the list is refilled when the category row changes, so the
// result depends on the current row at the time of the call.
QStringList CatalogueWindowTest::commands(const SSHClient& w) const {
    QStringList names;
    for (int i = 0; i < w.command_list->count(); ++i) names << w.command_list->item(i)->text();
    return names;
}

// Adds each request's "signed" flag as 0 or 1. A missing or non-boolean value reads as false, so
// plain requests add nothing.
int CatalogueWindowTest::signed_requests() const {
    int count = 0;
    for (const QJsonObject& request : m_server.requests()) count += request["signed"].toBool();
    return count;
}

void CatalogueWindowTest::slow_catalogue_shows_a_splash() {
    TestHome home;
    write_test_config(home, m_server.url(), m_server.ca_file());
    QVERIFY(m_server.set_control({{"default", QJsonObject{{"delay", 1.5}}}}));

    // While the window waits for the catalogue it is not shown, but a splash
    // says what it waits for; it goes once the catalogue is in.
    QString message;
    bool window_seen = false;
    QTimer watcher;
    // The slot writes to message and window_seen by reference. The watcher is declared after both
    // and so is destroyed before them. Message keeps the last text seen, which is why it can still
    // be compared when the splash is gone.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* splash = qobject_cast<QSplashScreen*>(widget);
                splash != nullptr && splash->isVisible())
                message = splash->message();
            // The cast already works while the window is under construction, because the object's
            // meta-object is SSHClient's as soon as that class's own constructor body runs.
            if (qobject_cast<SSHClient*>(widget) != nullptr && widget->isVisible())
                window_seen = true;
        }
    });
    // Has to start before the constructor on the next line: the whole wait takes place inside it,
    // and the ticks are delivered by its event loop.
    watcher.start(20);
    SSHClient w(home.paths());
    watcher.stop();

    // The second line names only the host of the configured address, without port or path.
    QCOMPARE(message, QStringLiteral("KorvelSSH 正在启动\n正在获取命令目录：127.0.0.1"));
    QVERIFY(!window_seen);
    // A splash that still exists but is hidden passes; only a visible one fails.
    for (QWidget* widget : QApplication::topLevelWidgets())
        QVERIFY(qobject_cast<QSplashScreen*>(widget) == nullptr || !widget->isVisible());
    QVERIFY(categories(w).size() > 0);
}

// Polls every 20 ms for a visible splash, then asks ready(), then looks the button up by its
// object name. A tick where one of these is missing does nothing, and the next one tries again.
void CatalogueWindowTest::SkipPresser::start() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
        // Once: on a slow machine the splash may still show at the next tick.
        if (presses > 0) return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* splash = qobject_cast<QSplashScreen*>(widget);
            if (splash == nullptr || !splash->isVisible() || !ready()) continue;
            auto* skip = splash->findChild<QPushButton*>(QStringLiteral("startup_skip"));
            if (skip == nullptr || !skip->isVisible()) continue;
            // Counted and timed before the click, so the measured time includes whatever the click
            // sets off, and a tick that arrives while the click is being handled finds presses
            // above 0 and returns.
            ++presses;
            since_press.start();
            QTest::mouseClick(skip, Qt::LeftButton);
            return;
        }
    });
    timer.start(20);
}

void CatalogueWindowTest::skip_shows_the_window_at_once_data() {
    QTest::addColumn<bool>("packaged");
    QTest::newRow("development") << false;
    // The second load does not start: the user asked for the window now.
    QTest::newRow("packaged") << true;
}

// A catalogue server that takes the connection and never answers (the TLS
// handshake never completes): "跳过" shows the window at once with an empty
// panel and no box, and the fetch left behind ends soon by itself.
void CatalogueWindowTest::skip_shows_the_window_at_once() {
    QFETCH(bool, packaged);
    QTcpServer silent;
    // No port is given, so the system picks a free one; serverPort() is valid only after this
    // call. The system completes the TCP connection, but nobody here answers the client's TLS
    // greeting.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    TestHome home(packaged);
    write_test_config(
        home,
        QStringLiteral("https://127.0.0.1:%1/korvel.cmds/commands.txt").arg(silent.serverPort()),
        m_server.ca_file());
    // Created before the window, because the messages checked below are written while the
    // constructor runs.
    ConsoleCapture console;
    SkipPresser presser;
    // Pressed once the fetch really waits on the silent server.
    presser.ready = [&silent] { return silent.hasPendingConnections(); };
    presser.start();
    // Held by pointer so that the window can be destroyed in the middle of the test, before the
    // abandoned fetch is waited for.
    std::unique_ptr<SSHClient> w(new SSHClient(home.paths()));
    const qint64 after_press = presser.since_press.elapsed();
    presser.timer.stop();

    QCOMPARE(presser.presses, 1);
    qInfo("the window came %lld ms after the press", after_press);
    QVERIFY2(after_press < kSkipBoundMs, qPrintable(QString::number(after_press)));
    w->show();
    QVERIFY(w->isVisible());
    QCOMPARE(w->category_list->count(), 0);
    QCOMPARE(w->command_list->count(), 0);
    // A skip is the user's own choice, so it must not be reported as an error in a box.
    QVERIFY(Dialogs::shown().isEmpty());
    // This text is also the beginning of the longer packaged message, so it matches in both modes.
    // Only the last of these three checks tells the modes apart: the addition about no further
    // synchronising must appear when packaged and be absent in development.
    QVERIFY(console.contains("已跳过获取命令目录"));
    QVERIFY(!console.contains("开始定时同步远程配置..."));
    QCOMPARE(console.contains("已跳过获取命令目录，不再同步远程配置"), packaged);
    // The window goes first, while the fetch may still be running, so the join below also covers a
    // fetch that has outlived its window.
    w.reset();

    // Told to stop, the fetch ends well before its 15 s connect time-out
    // (libcurl looks at the flag about once a second).
    QElapsedTimer join;
    join.start();
    BackgroundTask::join_abandoned();
    QVERIFY2(join.elapsed() < 5000, qPrintable(QString::number(join.elapsed())));
    // Checked after the join, since until then the fetch could still write the message. A stopped
    // fetch must not go on to the plain configuration as a failed one does.
    QVERIFY(!console.contains("加密配置获取失败，尝试普通配置"));
}

// In packaged mode a skip of the second load keeps what the first one brought.
void CatalogueWindowTest::packaged_skip_of_the_second_load_keeps_the_first() {
    // The entries answer successive requests: the empty one gives the first load the default
    // catalogue, the delayed one holds the second load long enough to be skipped.
    QVERIFY(m_server.set_control(
        QJsonObject{{"sequence", QJsonArray{QJsonObject{}, QJsonObject{{"delay", 30}}}}}));
    TestHome home(true);
    write_test_config(home, m_server.url(), m_server.ca_file());
    ConsoleCapture console;
    SkipPresser presser;
    // The log was emptied by init(), so two entries mean that the first load is done and the
    // second has reached the server. Pressing earlier would skip the wrong load.
    presser.ready = [this] { return m_server.requests().size() >= 2; };
    presser.start();
    SSHClient w(home.paths());
    const qint64 after_press = presser.since_press.elapsed();
    presser.timer.stop();

    QCOMPARE(presser.presses, 1);
    qInfo("the window came %lld ms after the press", after_press);
    QVERIFY2(after_press < kSkipBoundMs, qPrintable(QString::number(after_press)));
    QCOMPARE(signed_requests(), 2);
    // The same 6 categories and 7 commands that a single undisturbed load gives in the development
    // test.
    QCOMPARE(categories(w).size(), 6);
    QCOMPARE(commands(w).size(), 7);
    QVERIFY(console.contains("开始定时同步远程配置..."));
    QVERIFY(console.contains("已跳过获取命令目录"));
    QVERIFY(Dialogs::shown().isEmpty());
    // Waits here for the abandoned fetch, so that it does not run on into the next test.
    BackgroundTask::join_abandoned();
}

void CatalogueWindowTest::development_start_fills_the_panel() {
    TestHome home(false);
    write_test_config(home, m_server.url(), m_server.ca_file());
    ConsoleCapture console;
    SSHClient w(home.paths());
    QVERIFY(console.contains("成功获取加密配置"));
    // Development mode loads once, where a packaged start makes one signed request for each of its
    // two loads.
    QCOMPARE(signed_requests(), 1);
    QCOMPARE(categories(w).size(), 6);
    QCOMPARE(categories(w).first(), QStringLiteral("====系统信息===="));
    // Nobody has clicked yet: the first category is selected by the load itself, and that is what
    // fills the command list checked next.
    QCOMPARE(w.category_list->currentRow(), 0);
    QCOMPARE(commands(w).first(), QStringLiteral("系统版本"));
    QCOMPARE(commands(w).size(), 7);
    // The command list is refilled within this call; no event loop runs before the next line reads
    // it.
    w.category_list->setCurrentRow(1);
    QCOMPARE(commands(w).first(), QStringLiteral("磁盘使用率"));
    for (int i = 0; i < w.command_list->count(); ++i)
        QVERIFY(!shown_tooltip(w.command_list->item(i)->toolTip()).isEmpty());
    QVERIFY(Dialogs::shown().isEmpty());
}

void CatalogueWindowTest::packaged_start_loads_twice_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("category_count");
    QTest::newRow("both loads succeed") << "{}" << 6;
    // The first load fills the panel, the second finds nothing: the panel ends empty.
    QTest::newRow("second load fails")
        << R"({"sequence": [{}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}]})"
        << 0;
}

void CatalogueWindowTest::packaged_start_loads_twice() {
    QFETCH(QString, control);
    QFETCH(int, category_count);
    QVERIFY(m_server.set_control(QJsonDocument::fromJson(control.toUtf8()).object()));
    TestHome home(true);
    write_test_config(home, m_server.url(), m_server.ca_file());
    ConsoleCapture console;
    SSHClient w(home.paths());
    QVERIFY(console.contains("开始定时同步远程配置..."));
    QVERIFY(console.contains("远程配置同步完成"));
    // Two good loads need one signed request each, 1 + 1 = 2. When the second load fails it makes
    // two signed attempts, 1 + 2 = 3. Unsigned requests are not counted here.
    QCOMPARE(signed_requests(), category_count ? 2 : 3);
    QCOMPARE(categories(w).size(), category_count);
    QCOMPARE(w.command_list->count() > 0, category_count > 0);
}

void CatalogueWindowTest::large_catalogue_is_listed() {
    QString body;
    for (int c = 0; c < 1000; ++c) {
        body += QStringLiteral("====分类%1====\n").arg(c);
        // The first arg() fills both %1 places and the second fills %2: i = 5 and c = 7 give
        // "命令5=echo 7-5". With the headers the body has 1000 + 1000 * 100 = 101000 lines.
        for (int i = 0; i < 100; ++i) body += QStringLiteral("命令%1=echo %2-%1\n").arg(i).arg(c);
    }
    QVERIFY(m_server.set_control(QJsonObject{{"default", QJsonObject{{"body", body}}}}));
    TestHome home;
    write_test_config(home, m_server.url(), m_server.ca_file());
    SSHClient w(home.paths());
    QCOMPARE(w.category_list->count(), 1000);
    // The panel lists the 100 commands of the selected category, not all 100000.
    QCOMPARE(w.command_list->count(), 100);
    w.category_list->setCurrentRow(999);
    QCOMPARE(commands(w).last(), QStringLiteral("命令99"));
}

void CatalogueWindowTest::outside_text_in_the_panel_is_literal() {
    const QString category =
        QString::fromUtf8("<a href=\"https://evil.example/\">点此</a><b>分类</b>");
    // The entity must stay five characters long; a list that read it as markup would show a single
    // "&".
    const QString name = QStringLiteral("<br><i>命令</i>&amp;");
    // Holds doubled blanks, which rich text would collapse, and an "=" of its own, so the tool tip
    // can only match if the line is cut at its first "=".
    const QString command = QStringLiteral("echo '<b>x</b>'  &&  rm -rf /tmp/<a href=y>z</a>");
    QVERIFY(m_server.set_control(QJsonObject{
        {"default",
         QJsonObject{
             {"body", QStringLiteral("====%1====\n%2=%3\n").arg(category, name, command)}}}}));
    TestHome home;
    write_test_config(home, m_server.url(), m_server.ca_file());
    SSHClient w(home.paths());
    QCOMPARE(categories(w), QStringList{QStringLiteral("====%1====").arg(category)});
    QCOMPARE(commands(w), QStringList{name});
    // The tool tip shows exactly what a double click would send.
    QCOMPARE(shown_tooltip(w.command_list->item(0)->toolTip()), command);
    QVERIFY(Dialogs::shown().isEmpty());
}

void CatalogueWindowTest::each_item_carries_its_own_command_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("tooltip");
    // The command holds the real control character, one character with code 0x1b; the tool tip
    // holds the four characters \x1b in its place.
    QTest::newRow("first category")
        << 0 << QStringLiteral("echo a\x1b[31mred") << QStringLiteral("echo a\\x1b[31mred");
    QTest::newRow("second category, same name")
        << 1 << QStringLiteral("printf 'b\x7f\x07'") << QStringLiteral("printf 'b\\x7f\\x07'");
}

// Two categories hold a command of the same name: each list item holds the
// command of its own category, and its tool tip shows that same text, control
// characters written visibly.
void CatalogueWindowTest::each_item_carries_its_own_command() {
    QFETCH(int, row);
    QFETCH(QString, command);
    QFETCH(QString, tooltip);
    const QString body = QStringLiteral(
        "====一====\n同名=echo a\x1b[31mred\n"
        "====二====\n同名=printf 'b\x7f\x07'\n");
    QVERIFY(m_server.set_control(QJsonObject{{"default", QJsonObject{{"body", body}}}}));
    TestHome home;
    write_test_config(home, m_server.url(), m_server.ca_file());
    SSHClient w(home.paths());
    QCOMPARE(w.category_list->count(), 2);
    // Row 0 is already selected by the load, so only the second data row changes the selection
    // here.
    w.category_list->setCurrentRow(row);
    QCOMPARE(commands(w), QStringList{QStringLiteral("同名")});
    // The item's data keeps the command raw, while the tool tip carries the visible spelling.
    // Swapping the two would send the text \x1b instead of the control character.
    QCOMPARE(w.command_list->item(0)->data(Qt::UserRole).toString(), command);
    QCOMPARE(shown_tooltip(w.command_list->item(0)->toolTip()), tooltip);
}

void CatalogueWindowTest::unsigned_catalogue_leaves_the_panel_empty_data() {
    QTest::addColumn<bool>("other_key");
    QTest::addColumn<int>("category_count");
    // The counterpart to the row below: it sets the key in the same way and gets all 6 categories,
    // so an empty panel there is due to the key and not to the setting.
    QTest::newRow("the server's key") << false << 6;
    QTest::newRow("another key") << true << 0;
}

void CatalogueWindowTest::unsigned_catalogue_leaves_the_panel_empty() {
    QFETCH(bool, other_key);
    QFETCH(int, category_count);
    TestHome home;
    write_test_config(home, m_server.url(), m_server.ca_file(),
                      {{"catalogue_public_key",
                        other_key ? m_server.other_public_key() : m_server.public_key()}});
    ConsoleCapture console;
    SSHClient w(home.paths());
    QCOMPARE(w.category_list->count(), category_count);
    QCOMPARE(w.command_list->count() > 0, category_count > 0);
    // The message must appear with the other key and be absent with the right one. Its ending says
    // that the signature does not match the content.
    QCOMPARE(console.contains("命令目录签名校验失败，已拒绝该目录: 签名与内容不符"), other_key);
    QVERIFY(Dialogs::shown().isEmpty());
}

void CatalogueWindowTest::script_store_refresh() {
    TestHome home;
    QTemporaryDir dir;
    QVERIFY(m_server.set_control(QJsonObject{
        {"default", QJsonObject{{"body", "====工具====\n磁盘=df -h\n内存 = free -m\n无等号的行\n"
                                         "网络=ip a\n"}}}}));
    ScriptManager scripts(home.paths(), m_server.config());
    const auto result = scripts.update_from_remote();
    QVERIFY2(result.success, qPrintable(result.message));
    // Of the five lines, the one without "=" is dropped. The header counts because it contains
    // "=", which leaves 1 header + 3 commands = 4.
    QCOMPARE(result.count, 4);
    QCOMPARE(result.message, QStringLiteral("成功更新 4 条脚本记录"));
    QCOMPARE(scripts.get_script_count(), 4);
    const auto info = scripts.get_last_update_info();
    QVERIFY(info);
    QCOMPARE(info->status, QStringLiteral("SUCCESS"));
    QCOMPARE(info->message, QStringLiteral("成功更新 4 条脚本记录"));
    QCOMPARE(info->record_count, 4);
    // Headers are stored too; both parts are trimmed.
    QVERIFY(scripts.is_script_command("free -m"));
    // The header is cut at its first "=" like any other line: "====工具====" gives an empty name and
    // the command "===工具====".
    QVERIFY(scripts.is_script_command("===工具===="));
    Database db(scripts.db_path());
    QList<Database::Row> rows;
    QVERIFY(db.query("SELECT script_name FROM scripts WHERE command = ?", {"free -m"}, &rows));
    QCOMPARE(rows.first().first().toString(), QStringLiteral("内存"));
}

// When both attempts fail, the store ends up empty: the row inserted beforehand is gone as well.
// An unexpected error, tested next, keeps the old rows instead.
void CatalogueWindowTest::script_store_refresh_fails_twice() {
    TestHome home;
    ScriptManager scripts(home.paths(), m_server.config());
    {
        Database db(scripts.db_path());
        QVERIFY(db.exec("INSERT INTO scripts (command, script_name) VALUES ('old', 'x')"));
    }
    QVERIFY(m_server.set_control(QJsonObject{{"default", QJsonObject{{"status", 500}}}}));
    const auto result = scripts.update_from_remote();
    QVERIFY(!result.success);
    QCOMPARE(result.message, QStringLiteral("更新失败，网络连接或认证问题"));
    QCOMPARE(scripts.get_script_count(), 0);
    QCOMPARE(scripts.get_last_update_info()->status, QStringLiteral("FAILED"));
    QCOMPARE(scripts.get_last_update_info()->record_count, 0);
    // One request for each of the two attempts; there is no third.
    QCOMPARE(m_server.requests().size(), 2);
}

void CatalogueWindowTest::script_store_refresh_unexpected_failure_keeps_rows() {
    TestHome home;
    ScriptManager scripts(home.paths(), m_server.config());
    {
        Database db(scripts.db_path());
        // This row stands for the content before the refresh; whether it survives shows if the
        // refresh was undone.
        QVERIFY(db.exec("INSERT INTO scripts (command, script_name) VALUES ('old', 'x')"));
        // Writing the success record fails, as a full disk would.
        QVERIFY(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON update_log WHEN "
                        "NEW.status = 'SUCCESS' BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    }
    // The trigger's WHEN limits it to SUCCESS records, so the ERROR record can still be written.
    // RAISE(ABORT) undoes only the failing insert, so the refresh itself has to take back its
    // other changes for "old" to be the one row left.
    const auto result = scripts.update_from_remote();
    QVERIFY(!result.success);
    QCOMPARE(result.message, QStringLiteral("更新过程中发生错误: disk is full"));
    QCOMPARE(result.count, 0);
    QCOMPARE(scripts.get_script_count(), 1);
    QVERIFY(scripts.is_script_command("old"));
    QCOMPARE(scripts.get_last_update_info()->status, QStringLiteral("ERROR"));
}

void CatalogueWindowTest::script_store_refresh_reads_the_declared_charset() {
    TestHome home;
    QVERIFY(m_server.set_control(QJsonObject{
        {"default", QJsonObject{{"body", "磁盘=df -h\n"},
                                {"encoding", "gbk"},
                                {"content_type", "text/plain; charset=GBK"}}}}));
    ScriptManager scripts(home.paths(), m_server.config());
    const auto result = scripts.update_from_remote();
    QVERIFY2(result.success, qPrintable(result.message));
    // A single request shows that the answer was accepted at the first attempt.
    QCOMPARE(m_server.requests().size(), 1);
    Database db(scripts.db_path());
    QList<Database::Row> rows;
    QVERIFY(db.query("SELECT script_name, command FROM scripts", {}, &rows));
    QCOMPARE(rows.size(), 1);
    // The name is the real check: GBK and UTF-8 agree on the ASCII command, so a wrong charset
    // would garble only the Chinese text.
    QCOMPARE(rows.first().at(0).toString(), QStringLiteral("磁盘"));
    QCOMPARE(rows.first().at(1).toString(), QStringLiteral("df -h"));
}

void CatalogueWindowTest::script_store_refresh_failed_row_goes_to_second_attempt() {
    TestHome home;
    ConsoleCapture console;
    ScriptManager scripts(home.paths(), m_server.config());
    {
        Database db(scripts.db_path());
        QVERIFY(db.exec("INSERT INTO scripts (command, script_name) VALUES ('old', 'x')"));
        // Refuses only "boom". In the first answer "one" can be stored and "boom" fails, which
        // makes the whole attempt count as failed; the second answer does not contain it.
        QVERIFY(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON scripts WHEN "
                        "NEW.command = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    QVERIFY(m_server.set_control(QJsonObject{
        {"sequence", QJsonArray{QJsonObject{{"body", "a=one\nb=boom\nc=three\n"}},
                                QJsonObject{{"body", "a=one\nd=four\n"}}}}}));
    const auto result = scripts.update_from_remote();
    QVERIFY2(result.success, qPrintable(result.message));
    // Counts the second attempt alone, "one" and "four"; what the first one managed to store is
    // not added.
    QCOMPARE(result.count, 2);
    QCOMPARE(m_server.requests().size(), 2);
    QVERIFY(console.contains("保存脚本记录失败: refused"));
    // Only the second attempt's rows: nothing of the first, nothing from before.
    Database db(scripts.db_path());
    QList<Database::Row> rows;
    QVERIFY(db.query("SELECT command FROM scripts ORDER BY id", {}, &rows));
    QStringList commands;
    for (const Database::Row& row : rows) commands << row.first().toString();
    // Sorted by id, the rows come in the order of insertion. Leftovers would show up as "old",
    // "three" or a second "one".
    QCOMPARE(commands, QStringList({"one", "four"}));
    QCOMPARE(scripts.get_last_update_info()->record_count, 2);
}

// Creates a QApplication, which the widgets need. The moc output is included after it because the
// Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(CatalogueWindowTest)
#include "test_catalogue_window.moc"
