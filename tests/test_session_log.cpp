/*
 * Feeds a SessionLog the kind of text a shell sends, cut into chunks at awkward places, and
 * compares the file it leaves. The log holds a line back until it ends, because later characters
 * may still overwrite it, so contents are judged after close(). A clock or mask is set before
 * open(). Further tests cover the file's permissions, targets that must be refused and a write
 * that fails. Tests that use log_path() share one file, so each open() has to discard what was
 * there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstring>

#include "support/file_size_limit.h"
#include "terminal/session_log.h"

namespace {

// A file that cannot be opened gives a marker text, so it can't be mistaken for an empty log.
QByteArray read_all(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

int mode_of(const QString& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so the mode is that of the path itself. The result -1
    // cannot equal a real mode.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    // The mask cuts off the file type: 0100600 for a regular file becomes 0600.
    return static_cast<int>(info.st_mode & 07777);
}

}  // namespace

class SessionLogTest : public QObject {
    Q_OBJECT

private slots:
    void text_as_a_terminal_leaves_it_data();
    void text_as_a_terminal_leaves_it();
    void time_stamps_and_closing_line();
    void closed_log_takes_nothing();
    void mask_sees_whole_lines_data();
    void mask_sees_whole_lines();
    void owner_only_data();
    void owner_only();
    void refuses_what_is_no_regular_file_data();
    void refuses_what_is_no_regular_file();
    void failed_write_stops_the_log();

private:
    QString log_path() const { return m_dir.filePath(QStringLiteral("session.log")); }

    QTemporaryDir m_dir;
};

void SessionLogTest::text_as_a_terminal_leaves_it_data() {
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("logged");
    QTest::newRow("colours removed")
        << QStringList{"\x1b[31mred\x1b[0m and \x1b[1;32mgreen\x1b[m\r\n"} << "red and green\n";
    // Three sequences are cut here: a colour, a window title that ends with \x07, and a reset
    // split right after its escape character. Only a, b and c are text.
    QTest::newRow("sequences cut by chunks") << QStringList{"a\x1b[3", "1mb\x1b]0;ti",
                                                            "tle\x07"
                                                            "c\x1b",
                                                            "[0m\r\n"}
                                             << "abc\n";
    // The literal is split after \x07 because "b" is a hex digit and would become part of the
    // escape.
    QTest::newRow("controls dropped, tab kept") << QStringList{"a\x07" "b\x0e\tc\n"} << "ab\tc\n";
    QTest::newRow("CR LF cut by chunks") << QStringList{"one\r", "\ntwo\r\r\n"} << "one\ntwo\n";
    QTest::newRow("empty lines") << QStringList{"a\r\n\r\nb\n"} << "a\n\nb\n";
    QTest::newRow("lone CR: progress shows its last state")
        << QStringList{"10%\r", "50%\r100%\r\n"} << "100%\n";
    // The CR moves back to column 0 without erasing: X and Y replace a and b, while c and d stay.
    QTest::newRow("lone CR: shorter text overwrites the start")
        << QStringList{"abcd\rXY\r\n"} << "XYcd\n";
    QTest::newRow("lone CR at the line's start") << QStringList{"\rabc\n"} << "abc\n";
    // The blanks overwrite the old text and must not remain after "done", although an ordinary
    // trailing blank is kept, as in the "$ " row below.
    QTest::newRow("CR then blanks clears the line")
        << QStringList{"working...\r          \rdone\r\n"} << "done\n";
    QTest::newRow("backspace space backspace erases") << QStringList{"abc\b \b\r\n"} << "ab\n";
    // Two steps back from column 3 lead to column 1, so X replaces b and c stays.
    QTest::newRow("backspace moves back, text overwrites")
        << QStringList{"abc\b\bX\r\n"} << "aXc\n";
    QTest::newRow("backspace at the line's start") << QStringList{"\b\bab\n"} << "ab\n";
    // What a shell sends: deleting the last character, inserting one in the
    // middle, recalling a shorter command from the history.
    QTest::newRow("shell deletes a character")
        << QStringList{"$ abc", "\b\x1b[K", "\r\n"} << "$ ab\n";
    QTest::newRow("erase cut by chunks") << QStringList{"$ abc\b\x1b[", "K\r\n"} << "$ ab\n";
    // The shell rewrites the tail "cd" and steps back once. The line ends with the cursor on d,
    // yet it must be logged in full, not cut at the cursor.
    QTest::newRow("shell inserts in the middle")
        << QStringList{"$ abd", "\b", "cd\b", "\r\n"} << "$ abcd\n";
    // "echo longcommand" has 16 characters, so 16 backspaces lead back to just after the prompt;
    // the erase removes what "ls" does not cover.
    QTest::newRow("shell recalls a shorter command")
        << QStringList{"$ echo longcommand", QString(16, '\b') + "ls\x1b[K", "\r\n"} << "$ ls\n";
    // A wide character takes two columns, so the shell sends two backspaces to step over one.
    QTest::newRow("wide characters: shell deletes one")
        << QStringList{"$ 你好", "\b\b\x1b[K", "\r\n"} << "$ 你\n";
    // The backspace lands on the second column of 好. Overwriting that half destroys the character,
    // and its first column becomes a blank.
    QTest::newRow("wide character half overwritten") << QStringList{"你好\bx\n"} << "你 x\n";
    QTest::newRow("erase whole line, then text")
        << QStringList{"old text\x1b[2K\rnew\r\n"} << "new\n";
    // Two steps back from column 6 lead to column 4. The erase covers columns 0 to 4, the cursor's
    // included, which leaves five blanks before f.
    QTest::newRow("erase to the line's start") << QStringList{"abcdef\b\b\x1b[1K\n"} << "     f\n";
    QTest::newRow("other sequences ending in K are no erase")
        << QStringList{"abc\b\x1b[?2K\x1b[3K\x1b[0;1K\n"} << "abc\n";
    QTest::newRow("line still held at close") << QStringList{"$ "} << "$ \n";
    QTest::newRow("lone CR at close") << QStringList{"abc\r"} << "abc\n";
    // Ten characters over the limit, so the line cannot be handled in one piece; it must still
    // come out as one line with nothing lost or inserted.
    const QString longest(SessionLog::kMaxLine + 10, QLatin1Char('x'));
    QTest::newRow("line longer than one piece") << QStringList{longest + "\r\n"} << longest + "\n";
}

void SessionLogTest::text_as_a_terminal_leaves_it() {
    QFETCH(QStringList, chunks);
    QFETCH(QString, logged);
    SessionLog log;
    QString error;
    QVERIFY2(log.open(log_path(), false, &error), qPrintable(error));
    for (const QString& chunk : chunks) log.write(chunk);
    // With a null string no closing line is added, but a line still held is written and ended with
    // a newline.
    log.close(QString());
    QCOMPARE(QString::fromUtf8(read_all(log_path())), logged);
}

// Each line has the time its first character came; the closing line, after a
// line still held, has the time it was written.
void SessionLogTest::time_stamps_and_closing_line() {
    SessionLog log;
    QDateTime now(QDate(2024, 5, 6), QTime(7, 8, 9));
    // The clock reads "now" by reference, so the test moves time on simply by changing the
    // variable.
    log.set_clock([&now] { return now; });
    QString error;
    QVERIFY2(log.open(log_path(), true, &error), qPrintable(error));
    log.write("one\r\ntw");
    // From 07:08:09 to 07:09:10. The line "two" began before this step and keeps the earlier time.
    now = now.addSecs(61);
    log.write("o\r\n\r\nthree\r\n$ ");
    // The notice's leading newline ends the held "$ " line and does not add an empty one.
    log.write_notice("\n[系统] 会话已结束\n");
    now = now.addSecs(3600);
    log.close("[系统] 停止记录 2024-05-06 08:09:10");
    QVERIFY(!log.is_open());
    QCOMPARE(QString::fromUtf8(read_all(log_path())),
             QStringLiteral("[2024-05-06 07:08:09] one\n"
                            "[2024-05-06 07:08:09] two\n"
                            "[2024-05-06 07:09:10] \n"
                            "[2024-05-06 07:09:10] three\n"
                            "[2024-05-06 07:09:10] $ \n"
                            "[2024-05-06 07:09:10] [系统] 会话已结束\n"
                            "[2024-05-06 08:09:10] [系统] 停止记录 2024-05-06 08:09:10\n"));
}

void SessionLogTest::closed_log_takes_nothing() {
    SessionLog log;
    QString error;
    QVERIFY2(log.open(log_path(), false, &error), qPrintable(error));
    log.write("kept\n");
    log.close("[系统] 会话已结束 2024-05-06 07:08:09");
    log.write("after\n");
    log.write_notice("[系统] after\n");
    // A second close must not add another closing line.
    log.close("again");
    QCOMPARE(read_all(log_path()), QByteArray("kept\n[系统] 会话已结束 2024-05-06 07:08:09\n"));
}

void SessionLogTest::mask_sees_whole_lines_data() {
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("logged");
    // Neither chunk contains the whole address, so masking chunk by chunk would let both halves
    // through.
    QTest::newRow("address cut by chunks")
        << QStringList{"get https://api.cmd", "hub.test/x now\r\nnext\r\n"}
        << "get *** now\nnext\n";
    // The "m" that starts the second chunk ends the colour sequence. The mask must see the line
    // after such sequences are removed, or the address would not match.
    QTest::newRow("address cut by a colour change")
        << QStringList{"see cdn.cmd\x1b[0", "mhub.test\n"} << "see ***\n";
    QTest::newRow("address held until close") << QStringList{"$ cdn.cmd", "hub.test"} << "$ ***\n";
}

void SessionLogTest::mask_sees_whole_lines() {
    QFETCH(QStringList, chunks);
    QFETCH(QString, logged);
    SessionLog log;
    log.set_mask([](QString line) {
        // \S* on both sides takes in everything up to the next blank, so the scheme and the path
        // disappear together with the host name.
        static const QRegularExpression address(QStringLiteral("\\S*cmdhub\\.test\\S*"));
        return line.replace(address, QStringLiteral("***"));
    });
    QString error;
    QVERIFY2(log.open(log_path(), false, &error), qPrintable(error));
    for (const QString& chunk : chunks) log.write(chunk);
    log.close(QString());
    QCOMPARE(QString::fromUtf8(read_all(log_path())), logged);
}

void SessionLogTest::owner_only_data() {
    QTest::addColumn<int>("existing_mode");  // -1: no file yet
    QTest::newRow("new file") << -1;
    QTest::newRow("existing file readable by all") << 0644;
    QTest::newRow("existing file writable by all") << 0666;
}

// The file is the owner's alone from its first byte, and what it held goes.
void SessionLogTest::owner_only() {
    QFETCH(int, existing_mode);
    const QString path = log_path();
    // Earlier rows and tests leave a file at this path; the "new file" row needs it gone.
    QFile::remove(path);
    if (existing_mode >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("an older log, longer than the new one\n");
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), existing_mode), 0);
    }
    const mode_t mask = ::umask(0);  // nothing taken away from what is asked
    SessionLog log;
    QString error;
    // The result is checked only after the umask has been restored: a failing QVERIFY2 returns at
    // once and would leave the whole process with umask 0.
    const bool opened = log.open(path, false, &error);
    ::umask(mask);
    QVERIFY2(opened, qPrintable(error));
    // Checked before the first write, so that no text is ever in a file that others can read.
    QCOMPARE(mode_of(path), 0600);
    log.write("new\n");
    log.close(QString());
    // The old text is longer than the new, so a file that was not truncated would still show its
    // tail.
    QCOMPARE(read_all(path), QByteArray("new\n"));
    QCOMPARE(mode_of(path), 0600);
}

void SessionLogTest::refuses_what_is_no_regular_file_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a file") << "link";
    QTest::newRow("dangling symbolic link") << "dangling";
    QTest::newRow("folder") << "folder";
    QTest::newRow("FIFO") << "fifo";  // an open for writing would wait for a reader
}

void SessionLogTest::refuses_what_is_no_regular_file() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString target = dir.filePath("target");
    const QString path = dir.filePath("chosen.log");
    const QByteArray native = QFile::encodeName(path);
    // The target exists in every row, so the checks at the end can show that a refused open
    // changed neither its contents nor its mode.
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep me\n");
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    if (kind == "link") QCOMPARE(::symlink("target", native.constData()), 0);
    if (kind == "dangling") QCOMPARE(::symlink("missing", native.constData()), 0);
    if (kind == "folder") QVERIFY(QDir().mkdir(path));
    if (kind == "fifo") QCOMPARE(::mkfifo(native.constData(), 0600), 0);

    SessionLog log;
    QString error;
    QVERIFY(!log.open(path, false, &error));
    QCOMPARE(error, QStringLiteral("不是普通文件"));
    QVERIFY(!log.is_open());
    QCOMPARE(read_all(target), QByteArray("keep me\n"));
    QCOMPARE(mode_of(target), 0644);
    // An open that followed the dangling link and created the file would have made "missing".
    QVERIFY(!QFile::exists(dir.filePath("missing")));
}

// A write that fails (here a file that may not grow, as on a full disk) closes
// the log and says why, once; what comes later is not written.
void SessionLogTest::failed_write_stops_the_log() {
    const QString path = log_path();
    SessionLog log;
    QSignalSpy stopped(&log, &SessionLog::stopped);
    QString error;
    QVERIFY2(log.open(path, false, &error), qPrintable(error));
    {
        // The limit applies to the process, so it is confined to this block and lifted before the
        // final checks.
        const FileSizeLimit limit(4096);
        QVERIFY(limit.ok());
        log.write("first line\r\n");
        QVERIFY(stopped.isEmpty());
        // "first line" and its newline take 11 of the 4096 bytes, so these 8192 characters cannot
        // fit.
        log.write(QString(8192, QLatin1Char('x')) + "\r\n");
        QCOMPARE(stopped.size(), 1);
        QCOMPARE(stopped.first().first().toString(), QString::fromLocal8Bit(strerror(EFBIG)));
        QVERIFY(!log.is_open());
        // Part of the long line may have been written before the failure. The size is remembered
        // to show that neither later text nor a closing line is added.
        const qint64 size = QFileInfo(path).size();
        QVERIFY2(size <= 4096, qPrintable(QString::number(size)));
        log.write("later\r\n");
        log.close("[系统] 会话已结束 2024-05-06 07:08:09");
        QCOMPARE(QFileInfo(path).size(), size);
    }
    QCOMPARE(stopped.size(), 1);
    // What was written before the failure stays: the complete first line and the beginning of the
    // one that did not fit.
    QVERIFY(read_all(path).startsWith("first line\nxxxx"));
}

// Nothing here needs a window, so a QCoreApplication is enough and the test runs without a
// display.
QTEST_GUILESS_MAIN(SessionLogTest)
#include "test_session_log.moc"
