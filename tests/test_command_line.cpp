// The informational options: "--version" and "--help" answer on standard
// output without an application object, a window or a display; every other
// argument starts the program as before.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "app/command_line.h"

// Tests on two levels: informational_answer() is called directly with argument lists, and the
// built program is run as a child process to see its real output, exit code and side effects.
class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void informational_option_answers_data();
    void informational_option_answers();
    void other_arguments_start_the_program_data();
    void other_arguments_start_the_program();
    void program_answers_without_display_data();
    void program_answers_without_display();
};

void CommandLineTest::informational_option_answers_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("first_line");
    const QString version = QStringLiteral("KorvelSSH 2.1.0");
    const QString usage = QStringLiteral("用法：korvelssh [--help | --version] [Qt 选项]");
    QTest::newRow("version") << QStringList{"--version"} << version;
    QTest::newRow("help") << QStringList{"--help"} << usage;
    QTest::newRow("short help") << QStringList{"-h"} << usage;
    // The option is found behind other arguments too; "-platform" and its value are passed over.
    QTest::newRow("after Qt options")
        << QStringList{"-platform", "offscreen", "--version"} << version;
    QTest::newRow("first option wins") << QStringList{"--help", "--version"} << usage;
}

void CommandLineTest::informational_option_answers() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, first_line);
    const QString answer = informational_answer(arguments);
    QVERIFY(answer.endsWith('\n'));
    // Only the first line is compared, so the rest of the help text can change freely.
    QCOMPARE(answer.section('\n', 0, 0), first_line);
}

void CommandLineTest::other_arguments_start_the_program_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList{};
    QTest::newRow("Qt options") << QStringList{"-platform", "offscreen", "-style", "fusion"};
    // Matching is exact and case-sensitive. All four share one row, since a single match would
    // already make the answer non-empty.
    QTest::newRow("near misses") << QStringList{"--versions", "version", "-help", "--Help"};
}

void CommandLineTest::other_arguments_start_the_program() {
    QFETCH(QStringList, arguments);
    // An empty answer is the sign that the program should start normally.
    QVERIFY(informational_answer(arguments).isEmpty());
}

void CommandLineTest::program_answers_without_display_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected_start");
    QTest::newRow("version") << "--version"
                             << "KorvelSSH 2.1.0\n";
    QTest::newRow("help") << "--help"
                          << "用法：korvelssh";
}

void CommandLineTest::program_answers_without_display() {
    QFETCH(QString, option);
    QFETCH(QString, expected_start);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // No display of any kind: a window, or even the application object's
    // platform, would make the program abort.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    // Home and working directory are the same fresh directory, so a file written to either shows
    // up in the listing at the end.
    environment.insert("HOME", home.path());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(home.path());
    program.start(QStringLiteral(KORVEL_PROGRAM), {option});
    // Also false when the program cannot be started at all. The limit catches a program that
    // opened its window and stays running.
    QVERIFY2(program.waitForFinished(60000), "the program did not end by itself");
    // Checked before the exit code, which is meaningful only after a normal exit.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Even a warning on standard error fails the test.
    QCOMPARE(program.readAllStandardError(), QByteArray());
    const QString output = QString::fromUtf8(program.readAllStandardOutput());
    QVERIFY2(output.startsWith(expected_start), qPrintable(output));
    // Not even the path log is written.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

// Creates only a QCoreApplication, so the test itself needs no display either.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
