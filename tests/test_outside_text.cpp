/*
 * Checks that text coming from a server, a file name or the configuration is shown as plain
 * characters where the program displays it. An SSH fixture started once serves the class, while
 * init gives each test run a new home, configuration and dialog record. In test mode Dialogs
 * records boxes instead of opening them, and one test turns that off to look at a real message
 * box. shown_at drives the widget for a Place and returns what it displays, and a final scan of
 * the sources finds code that sets label or tool tip text by another way.
 */
#include <QApplication>
#include <QDirIterator>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include "app/session_page.h"
#include "app/ssh_client.h"
#include "app/startup.h"
#include "build_config.h"
#include "common/clickable_label.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "common/questions_dialog.h"
#include "session/ssh_thread.h"
#include "support/shown_text.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

namespace {
// What a hostile server or file would like to see rendered as a link.
const QString hostile_link = QString::fromUtf8(
    "<a href=\"https://evil.example/login\">会话已过期，点此重新验证</a><b>!</b>");
// What rich text would fetch (a picture, a device that never ends), make bold,
// hide (a comment) or turn into another character (an entity).
const QString payload = QStringLiteral("<img src=file:///dev/zero><b>粗</b><!--&lt; 藏--> end");

// Every place that shows text from outside.
enum class Place {
    LinkTooltip,
    LinkQuestion,
    CatalogueCommandTooltip,
    ConnectionLabel,
    TabTitle,
    WindowTitle,
    RightsNotice,
    QuestionName,
    QuestionInstruction,
    QuestionPrompt,
    LongQuestionPromptTooltip,
    TerminalNotice,
    TextViewNotice,
};
}  // namespace
// The macro lets Place travel as a test data column, which is stored in a QVariant. It has to
// stand outside the namespace.
Q_DECLARE_METATYPE(Place)

// Text from outside (a server's disconnect reason, an SFTP error naming a
// file, a server name) reaches boxes and labels as plain text, never as rich
// text with links.
class OutsideTextTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void real_box_shows_plain_text_data();
    void real_box_shows_plain_text();
    void disconnect_reason_is_text();
    void transfer_error_is_text();
    void connection_label_shows_name_as_text();
    void console_line_escapes_controls_data();
    void console_line_escapes_controls();
    void outside_text_is_shown_as_it_is_data();
    void outside_text_is_shown_as_it_is();
    void labels_and_tooltips_have_one_door();

private:
    // What `place` shows when `text` comes from outside.
    QString shown_at(Place place, const QString& text);
    ServerRecord server_named(const QString& name) const {
        return ServerRecord{name, QStringLiteral("127.0.0.1"),
                            QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                            QString::fromLatin1(SshFixture::kPassword)};
    }

    // The order matters: members are destroyed in reverse, so the fixture is gone before the
    // directory it was given.
    QTemporaryDir m_fixture_root;
    QScopedPointer<SshFixture> m_ssh;
    QScopedPointer<TestHome> m_home;
};

void OutsideTextTest::initTestCase() {
    SshFixture::Options options;
    options.lifetime_seconds = 280;
    m_ssh.reset(new SshFixture(m_fixture_root.path(), options));
    QVERIFY2(m_ssh->started(), qPrintable(m_ssh->start_error()));
}

// Runs before each data row as well as each plain test. The configuration is written into the new
// home before a test builds its SSHClient, which is given the paths of that home.
void OutsideTextTest::init() {
    Dialogs::set_test_mode(true);
    Dialogs::reset();
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
}

// Runs after a failed check too. The box timer belongs to the application and its handler writes
// to local variables of the test, so it must not outlive that test; test mode goes back on in case
// the test stopped while it was off.
void OutsideTextTest::cleanup() {
    for (QTimer* timer : qApp->findChildren<QTimer*>("box_timer", Qt::FindDirectChildrenOnly))
        delete timer;
    Dialogs::set_test_mode(true);
    Dialogs::reset();
    m_home.reset();
}

void OutsideTextTest::real_box_shows_plain_text_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("information") << int(Dialogs::Kind::Information);
    QTest::newRow("warning") << int(Dialogs::Kind::Warning);
    QTest::newRow("critical") << int(Dialogs::Kind::Critical);
    QTest::newRow("question") << int(Dialogs::Kind::Question);
    // -1 matches no Kind, so the switch in the test falls to its default, warning_question.
    QTest::newRow("warning question") << -1;
}

// The box a user sees, not only what test mode records.
void OutsideTextTest::real_box_shows_plain_text() {
    QFETCH(int, kind);
    QString seen_text;
    // -1 is no text format, whereas 0 is Qt::PlainText, so a box or label that was never seen
    // fails the comparison.
    int box_format = -1;
    int label_format = -1;
    auto* timer = new QTimer(qApp);
    timer->setObjectName("box_timer");
    timer->setInterval(10);
    // A real box blocks its caller, so the look at it must come from a timer that fires inside the
    // box's own event loop. It polls every 10 ms until the active modal widget is a message box,
    // then reads it and closes it so that the call returns.
    connect(timer, &QTimer::timeout, [&, timer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        timer->stop();
        seen_text = box->text();
        box_format = box->textFormat();
        // The text is drawn by an inner label that Qt names qt_msgbox_label, so the format of that
        // label is checked along with the one the box reports.
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_label"))
            label_format = label->textFormat();
        box->done(0);
    });
    timer->start();
    Dialogs::set_test_mode(false);
    const QString title = QStringLiteral("连接错误");
    switch (kind) {
        case int(Dialogs::Kind::Information):
            Dialogs::information(nullptr, title, hostile_link);
            break;
        case int(Dialogs::Kind::Warning):
            Dialogs::warning(nullptr, title, hostile_link);
            break;
        case int(Dialogs::Kind::Critical):
            Dialogs::critical(nullptr, title, hostile_link);
            break;
        case int(Dialogs::Kind::Question):
            Dialogs::question(nullptr, title, hostile_link);
            break;
        default:
            Dialogs::warning_question(nullptr, title, hostile_link);
    }
    Dialogs::set_test_mode(true);
    QCOMPARE(seen_text, hostile_link);
    QCOMPARE(box_format, int(Qt::PlainText));
    QCOMPARE(label_format, int(Qt::PlainText));
}

void OutsideTextTest::disconnect_reason_is_text() {
    QTemporaryDir root;
    SshFixture::Options options;
    options.disconnect_reason = hostile_link;
    // This test has a server of its own, because it disconnects with the given reason and the
    // shared one must go on serving.
    SshFixture hostile(root.path(), options);
    QVERIFY2(hostile.started(), qPrintable(hostile.start_error()));

    SSHClient w(m_home->paths());
    Dialogs::reset();
    w.connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), hostile.port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    // connect_ssh returns before the result is known, so the box is awaited for up to 30 seconds.
    WAIT_VERIFY(!Dialogs::shown().isEmpty(), 30000);
    const Dialogs::Shown box = Dialogs::shown().first();
    QCOMPARE(int(box.kind), int(Dialogs::Kind::Critical));
    QCOMPARE(box.title, QStringLiteral("连接错误"));
    QCOMPARE(box.format, Qt::PlainText);
    // Whatever part of the reason the session passes on arrives unchanged.
    if (box.text.contains(QLatin1String("evil.example")))
        QVERIFY2(box.text.contains(hostile_link), qPrintable(box.text));
    QVERIFY(hostile.records().contains(QStringLiteral("disconnect")));

    // The reason as the worker reports it, word for word.
    Dialogs::reset();
    // The check above compares nothing when the session passes on only a part of the reason
    // without the link, so the handler is also called directly, where the full text must come
    // back.
    w.handle_connection_error(QStringLiteral("Received SSH_MSG_DISCONNECT: 11:") + hostile_link);
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().text,
             QStringLiteral("Received SSH_MSG_DISCONNECT: 11:") + hostile_link);
    QCOMPARE(Dialogs::shown().first().format, Qt::PlainText);
}

void OutsideTextTest::transfer_error_is_text() {
    SSHClient w(m_home->paths());
    w.connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    // upload_file is called only once the session has its channel, and the reset that follows
    // drops boxes recorded while connecting.
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 30000);
    Dialogs::reset();
    // A file that is not there, with a name a link would like to have.
    QTemporaryDir dir;
    const QString name = QStringLiteral("<a href='https:evil'>点此</a><b>x</b>.txt");
    Dialogs::set_next_file_name(dir.filePath(name));
    w.upload_file();
    QCOMPARE(Dialogs::shown().size(), 2);
    const Dialogs::Shown box = Dialogs::shown().last();
    QCOMPARE(int(box.kind), int(Dialogs::Kind::Critical));
    QVERIFY2(box.text.startsWith(QStringLiteral("上传文件时发生错误：")), qPrintable(box.text));
    QCOMPARE(box.format, Qt::PlainText);
    // A name, where the error carries it, is shown as it is.
    if (box.text.contains(QLatin1String("点此")))
        QVERIFY2(box.text.contains(name), qPrintable(box.text));
}

void OutsideTextTest::connection_label_shows_name_as_text() {
    SSHClient w(m_home->paths());
    w.connect_ssh(ServerRecord{hostile_link, QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    auto* label = w.findChild<ClickableLabel*>("connection_label");
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), QStringLiteral("当前连接: %1(双击断开)").arg(hostile_link));
    QVERIFY(!label->openExternalLinks());
    w.disconnect_server();
}

void OutsideTextTest::console_line_escapes_controls_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");
    QTest::newRow("escape sequence in a file name")
        << QStringLiteral("下载失败: a\x1b]0;title\x07\x1b[2Jb.txt")
        << QStringLiteral("下载失败: a\\x1b]0;title\\x07\\x1b[2Jb.txt");
    // Escaping the breaks keeps a message from adding a line of its own to the console.
    QTest::newRow("line breaks stay on one line")
        << QStringLiteral("错误: x\r\nfake line") << QStringLiteral("错误: x\\x0d\\x0afake line");
    QTest::newRow("DEL and NUL") << QStringLiteral("a") + QChar(0x7f) + "b" + QChar(0) + "c"
                                 << QStringLiteral("a\\x7fb\\x00c");
    QTest::newRow("C1 control sequence introducer")
        << QStringLiteral("a") + QChar(0x9b) + "31mb" << QStringLiteral("a\\u009b31mb");
    // A backslash is not doubled, so the characters \x1b in a message look the same as an escaped
    // ESC.
    QTest::newRow("tab, backslash and Chinese stay")
        << QStringLiteral("名称\t C:\\dir\\x1b") << QStringLiteral("名称\t C:\\dir\\x1b");
}

// What a server sends in a file name or an error text reaches the terminal the
// program was started from only as visible characters.
void OutsideTextTest::console_line_escapes_controls() {
    QFETCH(QString, message);
    QFETCH(QString, line);
    // The capture has to exist before the line is written. Comparing with a list of one also
    // proves that no second line came out.
    ConsoleCapture console;
    console_line(message);
    QCOMPARE(console.lines(), QStringList{line});
}

void OutsideTextTest::outside_text_is_shown_as_it_is_data() {
    QTest::addColumn<Place>("place");
    QTest::addColumn<QString>("shown");
    // A link holds no blanks: the payload's space goes percent-escaped, and
    // what the browser would get is what shows.
    const QString address_shown = QStringLiteral(
        "file:///tmp/%3Cimg src=file:///dev/zero%3E%3Cb%3E粗%3C/b%3E%3C!--&lt; 藏--%3E end");
    // In the shown address the blanks appear as blanks, while the angle brackets stay as %3C and
    // %3E and the entity is not turned into a character.
    QTest::newRow("link tool tip")
        << Place::LinkTooltip << QStringLiteral("Ctrl+单击打开：") + address_shown;
    QTest::newRow("link question")
        << Place::LinkQuestion << QStringLiteral("打开此链接？\n") + address_shown;
    QTest::newRow("catalogue command tool tip") << Place::CatalogueCommandTooltip << payload;
    QTest::newRow("server name in the connection label")
        << Place::ConnectionLabel << QStringLiteral("当前连接: %1(双击断开)").arg(payload);
    QTest::newRow("server name in the tab title") << Place::TabTitle << payload;
    QTest::newRow("contact in the window title")
        << Place::WindowTitle
        << QStringLiteral("KorvelSSH工具 %1 %2").arg(QStringLiteral(KORVEL_TITLE_VERSION), payload);
    QTest::newRow("rights notice") << Place::RightsNotice << payload;
    QTest::newRow("name of the server's questions") << Place::QuestionName << payload;
    QTest::newRow("instruction of the server's questions") << Place::QuestionInstruction << payload;
    QTest::newRow("prompt of the server's questions") << Place::QuestionPrompt << payload;
    QTest::newRow("long prompt's tool tip")
        << Place::LongQuestionPromptTooltip << payload + QString(250, QLatin1Char('x'));
    QTest::newRow("notice in the terminal view") << Place::TerminalNotice << payload;
    QTest::newRow("notice in the text view") << Place::TextViewNotice << payload;
}

// The same text from outside reaches each place that shows it, and shows
// there character for character: nothing fetched, hidden or made bold.
void OutsideTextTest::outside_text_is_shown_as_it_is() {
    QFETCH(Place, place);
    QFETCH(QString, shown);
    // shown_at gives an empty string when it finds no matching label or box, and no row expects
    // one, so that fails too.
    QCOMPARE(shown_at(place, payload), shown);
}

// Each case builds its own widget or window, hands it the text through the program's own calls,
// events or configuration, and copies what is displayed before the object is destroyed.
QString OutsideTextTest::shown_at(Place place, const QString& text) {
    switch (place) {
        case Place::LinkTooltip:
        case Place::LinkQuestion: {
            TerminalView view;
            view.resize(640, 400);
            view.show();
            QString address = QStringLiteral("file:///tmp/") + text;
            address.replace(QLatin1Char(' '), QStringLiteral("%20"));
            // The feed writes the word link as an OSC 8 hyperlink. arg is called once: a further
            // call would take the %20 in the address for a place marker.
            view.feed(QStringLiteral("\x1b]8;;%1\x1b\\link\x1b]8;;\x1b\\").arg(address));
            view.flush();
            // Two cell widths across and half a cell down falls inside the word link, which is
            // four cells wide; with cells of 8 by 16 the point is (16, 8).
            const QPoint point(view.cell_size().width() * 2, view.cell_size().height() / 2);
            QMouseEvent move(QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(view.viewport(), &move);
            if (place == Place::LinkTooltip) return shown_tooltip(view.viewport()->toolTip());
            QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, point);
            return Dialogs::shown().isEmpty() ? QString() : Dialogs::shown().first().text;
        }
        case Place::CatalogueCommandTooltip: {
            SSHClient w(m_home->paths());
            w.commands.insert(QStringLiteral("目录"), {{QStringLiteral("命令"), text}});
            w.category_list->addItem(QStringLiteral("目录"));
            // Selecting the category makes the window fill its command list, whose first item then
            // carries the tool tip.
            w.category_list->setCurrentRow(0);
            return shown_tooltip(w.command_list->item(0)->toolTip());
        }
        case Place::ConnectionLabel:
        case Place::TabTitle: {
            SSHClient w(m_home->paths());
            w.connect_ssh(server_named(text));
            // The text is copied before disconnect_server, which may change it. The payload holds
            // an ampersand, so the tab text has it doubled and needs the replacement to compare
            // equal.
            const QString shown =
                place == Place::ConnectionLabel
                    ? shown_label(w.findChild<ClickableLabel*>("connection_label"))
                    // "&&" is how a tab shows one "&".
                    : w.session_tabs->tabText(w.session_tabs->currentIndex())
                          .replace(QStringLiteral("&&"), QStringLiteral("&"));
            w.disconnect_server();
            return shown;
        }
        case Place::WindowTitle:
        case Place::RightsNotice: {
            // Replaces the configuration from init, and must come before the window is built,
            // which takes both texts from it.
            write_test_config(*m_home, QString(), QString(),
                              QJsonObject{{"contact_handle", text}, {"rights_notice", text}});
            SSHClient w(m_home->paths());
            if (place == Place::WindowTitle) return w.windowTitle();
            QScopedPointer<QDialog> about(w.create_about_dialog());
            // The label is found by its exact text, so a notice altered on the way gives an empty
            // string and the comparison fails.
            for (const QLabel* label : about->findChildren<QLabel*>())
                if (label->text() == text) return shown_label(label);
            return QString();
        }
        case Place::QuestionName:
        case Place::QuestionInstruction:
        case Place::QuestionPrompt:
        case Place::LongQuestionPromptTooltip: {
            const QString prompt = place == Place::LongQuestionPromptTooltip
                                       ? text + QString(250, QLatin1Char('x'))
                                       : text;
            // Name and instruction receive the same text, so the object name chosen below decides
            // which label is read. The dialog is never opened; its labels exist once it is built.
            QuestionsDialog dialog(QStringLiteral("服务器 u@h 要求验证"), text, text,
                                   {{prompt, true}});
            const char* name = place == Place::QuestionName          ? "name_label"
                               : place == Place::QuestionInstruction ? "instruction_label"
                                                                     : "prompt_label";
            const QLabel* label = dialog.findChild<QLabel*>(QLatin1String(name));
            if (!label) return QString();
            return place == Place::LongQuestionPromptTooltip ? shown_tooltip(label->toolTip())
                                                             : shown_label(label);
        }
        case Place::TerminalNotice: {
            TerminalView view;
            view.resize(640, 400);
            view.show();
            view.show_notice(text);
            view.flush();
            return view.all_text().trimmed();
        }
        case Place::TextViewNotice: {
            SSHClient w(m_home->paths());
            w.current_page()->append_notice(text);
            // The notice's own line, after the prompt.
            return w.terminal()->toPlainText().trimmed().section(QLatin1Char('\n'), -1);
        }
    }
    // Every case above returns, so only a value outside the enum gets here.
    return QString();
}

// Labels, tool tips and the splash take their text only through the plain
// door (src/common/plain_widgets): a new one cannot forget it.
void OutsideTextTest::labels_and_tooltips_have_one_door() {
    // The pattern is tried on single lines of source, comments included: a QLabel made directly, a
    // tool tip, status tip or splash set by hand, or a text format other than plain. A pointer
    // such as QLabel* label does not match.
    const QRegularExpression other_door(QStringLiteral(
        R"(\bnew QLabel\b|\bQLabel\s*\(|\bQLabel\s+\w+\s*[({]|setToolTip\s*\(|setTabToolTip\s*\()"
        R"(|setStatusTip\s*\(|setWhatsThis\s*\(|QToolTip::showText|\bQSplashScreen\s+\w)"
        R"(|setTextFormat\s*\(\s*Qt::(RichText|AutoText|MarkdownText))"));
    QStringList found;
    QDirIterator files(QStringLiteral(KORVEL_SOURCE_DIR "/src"), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // plain_widgets is the one place allowed to use these calls, so its source and header are
        // passed over.
        if (QFileInfo(path).completeBaseName() == QLatin1String("plain_widgets")) continue;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i)
            if (lines.at(i).contains(other_door))
                found
                    << QStringLiteral("%1:%2: %3").arg(path).arg(i + 1).arg(lines.at(i).trimmed());
    }
    // All hits are collected first, so one failing run lists each place with its path and line.
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

QTEST_MAIN(OutsideTextTest)
#include "test_outside_text.moc"
