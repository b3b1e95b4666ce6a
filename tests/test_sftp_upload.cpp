/*
 * Uploads real files through SftpUpload to an SSH server run by SshFixture and then looks at the
 * server's files directly on disk. A test calls start() with the server behaviour it wants, which
 * brings up the fixture and a logged-in session; cleanup() takes them down again. The progress
 * callback is the way into the middle of a transfer: tests use it to inspect the partial file,
 * cancel, stop the server or freeze it. After failures the checks are about what is left: the old
 * file's contents, stray files and the error text.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "session/sftp_upload.h"
#include "session/ssh_session.h"
#include "support/ssh_fixture.h"

namespace {

// The same seed gives the same bytes, so a failing transfer can be repeated exactly.
QByteArray _random_bytes(qint64 size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(static_cast<int>(size), '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(generator.generate() & 0xff);
    return bytes;
}

// Creates missing parent directories and replaces old contents. A failed check returns from this
// helper only: the test is marked as failed, but its caller runs on.
void _write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// The marker keeps a missing file apart from an empty one, which matters for the empty upload in
// round_trip.
QByteArray _read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// The names in dir other than the ones given.
QStringList _others(const QString& dir, const QStringList& expected) {
    // Hidden is needed because the names used during an upload, such as ".app.conf.part-…", begin
    // with a dot and would be left out of the list.
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : expected) names.removeAll(name);
    return names;
}

}  // namespace

class TestSftpUpload : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void round_trip_data();
    void round_trip();
    void replaces_existing_file_data();
    void replaces_existing_file();
    void final_mode_data();
    void final_mode();
    void fallback_failure_keeps_old_copy_data();
    void fallback_failure_keeps_old_copy();
    void directory_in_the_way_is_left_alone_data();
    void directory_in_the_way_is_left_alone();
    void server_refusal_removes_partial_file_data();
    void server_refusal_removes_partial_file();
    void dropped_connection_keeps_old_file();
    void cancel_stops_and_cleans_up();
    void interrupted_session_returns_at_once();
    void shell_keeps_working_during_upload();

private:
    // Not part of init(), because the server's options differ from test to test and must be set
    // before it starts.
    void start(const SshFixture::Options& options = SshFixture::Options());
    // Turns a path as the server sees it, such as /root/app.conf, into the real path on disk, so
    // tests can read and change the file without going through SFTP.
    QString remote(const QString& path) const { return m_fixture->fs_root() + path; }
    QString local(const QString& name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshFixture> m_fixture;
    std::shared_ptr<SshSession> m_session;
};

void TestSftpUpload::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Runs after failed tests too, so the session may not exist yet. The session goes before the
// server it talks to, and the directory last because the server's files are inside it.
void TestSftpUpload::cleanup() {
    if (m_session) m_session->close();
    m_session.reset();
    m_fixture.reset();
    m_dir.reset();
}

// As in _write, a failed check here ends start() but not the test that called it.
void TestSftpUpload::start(const SshFixture::Options& options) {
    m_fixture = std::make_unique<SshFixture>(m_dir->filePath(QStringLiteral("server")), options);
    QVERIFY2(m_fixture->started(), qPrintable(m_fixture->start_error()));
    // The uploads go to /root, so it has to exist under the server's root first.
    QDir().mkpath(remote(QStringLiteral("/root")));
    SshOptions ssh;
    ssh.host = QStringLiteral("127.0.0.1");
    ssh.port = m_fixture->port();
    ssh.username = QString::fromLatin1(SshFixture::kUser);
    // Kept in the test's own directory, so no host key carries over from one test to the next.
    ssh.known_hosts_path = m_dir->filePath(QStringLiteral("known_hosts"));
    ssh.timeout_seconds = 30;
    QString error;
    m_session = SshSession::create(ssh, &error);
    QVERIFY2(m_session, qPrintable(error));
    QVERIFY2(m_session->connect(&error), qPrintable(error));
    QVERIFY2(m_session->authenticate_password(QString::fromLatin1(SshFixture::kPassword), &error),
             qPrintable(error));
}

void TestSftpUpload::round_trip_data() {
    QTest::addColumn<qint64>("size");
    const qint64 request = SftpUpload::kRequestSize;
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("one request") << request;
    QTest::newRow("three requests") << 3 * request;
    // The sizes sit on the edges of the request window. This one needs one request more than may
    // be in flight, and that last request carries a single byte.
    QTest::newRow("one byte past a full window") << request * SftpUpload::kMaxInFlight + 1;
    // Three full windows and a remainder, so the window has to be refilled again and again.
    QTest::newRow("several windows") << 3 * request * SftpUpload::kMaxInFlight + 12345;
}

void TestSftpUpload::round_trip() {
    QFETCH(qint64, size);
    start();
    // The seed depends on the size, so each row has contents of its own.
    const QByteArray content = _random_bytes(size, static_cast<quint32>(size) + 7);
    _write(local(QStringLiteral("data.bin")), content);

    // Starting at -1 lets a first report of 0 count as an increase.
    qint64 last = -1;
    bool increasing = true;
    QString error;
    const bool ok = SftpUpload().upload(
        m_session, local(QStringLiteral("data.bin")), QStringLiteral("/root/data.bin"),
        [&](qint64 done) {
            // Reports must grow strictly; the same number twice is a failure too.
            if (done <= last) increasing = false;
            last = done;
        },
        nullptr, &error);
    QVERIFY2(ok, qPrintable(error));
    QVERIFY(_read(remote(QStringLiteral("/root/data.bin"))) == content);
    QVERIFY(increasing);
    // For an empty file no particular report is asked for; otherwise the last one must be the full
    // size.
    if (size > 0) QCOMPARE(last, size);
    QCOMPARE(_others(remote(QStringLiteral("/root")), {QStringLiteral("data.bin")}), QStringList());
}

void TestSftpUpload::replaces_existing_file_data() {
    QTest::addColumn<bool>("posix_rename");
    // With the extension the server can rename over an existing file in one step. Without it the
    // upload has to move the old file aside first, and both ways must give the same result.
    QTest::newRow("posix-rename") << true;
    QTest::newRow("remove and rename") << false;
}

void TestSftpUpload::replaces_existing_file() {
    QFETCH(bool, posix_rename);
    SshFixture::Options options;
    options.posix_rename = posix_rename;
    start(options);
    const QString target = remote(QStringLiteral("/root/app.conf"));
    const QByteArray old_content("old settings\n");
    _write(target, old_content);
    // Sets the mode to 0600, which the new file is expected to have at the end.
    QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Large enough for many progress reports, so that one falls past the middle while the transfer
    // is still running.
    const QByteArray content = _random_bytes(3 * SftpUpload::kRequestSize * 64 + 99, 3);
    _write(local(QStringLiteral("app.conf")), content);

    QByteArray seen_midway;
    QStringList partial;
    // Stays 0 if the partial file is not found or stat fails, so the comparison with 0600 below
    // fails as well.
    mode_t partial_mode = 0;
    QString error;
    const bool ok = SftpUpload().upload(
        m_session, local(QStringLiteral("app.conf")), QStringLiteral("/root/app.conf"),
        [&](qint64 done) {
            // Looks just once, at the first report from the middle on. The old contents are not
            // empty, so after that seen_midway is filled and the block is skipped.
            if (seen_midway.isEmpty() && done >= content.size() / 2) {
                seen_midway = _read(target);
                partial = _others(remote(QStringLiteral("/root")), {QStringLiteral("app.conf")});
                struct stat status {};
                if (partial.size() == 1 &&
                    ::stat(QFile::encodeName(remote("/root/" + partial.first())).constData(),
                           &status) == 0)
                    partial_mode = status.st_mode & 07777;
            }
        },
        nullptr, &error);
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(seen_midway, old_content);
    // Has to come before partial.first(), which must not be called on an empty list.
    QCOMPARE(partial.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\.app\\.conf\\.part-[0-9a-f]{8}$"))
                 .match(partial.first())
                 .hasMatch(),
             qPrintable(partial.first()));
    // Nobody else can read the new contents before they are complete.
    QCOMPARE(partial_mode, mode_t(0600));
    // Midway the target still held the old text; only now may it hold the new one.
    QVERIFY(_read(target) == content);
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &status), 0);
    // This is also the partial file's mode, so it does not show where the final mode comes from;
    // the rows of final_mode do.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(_others(remote(QStringLiteral("/root")), {QStringLiteral("app.conf")}), QStringList());
}

void TestSftpUpload::final_mode_data() {
    // replaced: the remote file's mode before (-1: none); local_mode: the local
    // file's mode.
    QTest::addColumn<int>("replaced");
    QTest::addColumn<int>("local_mode");
    QTest::addColumn<bool>("posix_rename");
    QTest::addColumn<int>("expected");
    QTest::newRow("new file takes the local mode") << -1 << 0640 << true << 0640;
    // Only the nine permission bits carry over: 04755 & 0777 = 0755.
    QTest::newRow("new file, no setuid from the local one") << -1 << 04755 << true << 0755;
    // 0604 and 0644 differ in the group's read bit, which shows whose mode was used.
    QTest::newRow("replaced file's mode kept") << 0604 << 0644 << true << 0604;
    QTest::newRow("replaced file's mode kept, fallback rename") << 0604 << 0644 << false << 0604;
    QTest::newRow("setuid of the replaced file not copied") << 04755 << 0644 << true << 0755;
    // 03770 is setgid (02000) and sticky (01000) on top of 0770, and just the 0770 may remain.
    QTest::newRow("setgid and sticky not copied") << 03770 << 0644 << false << 0770;
}

void TestSftpUpload::final_mode() {
    QFETCH(int, replaced);
    QFETCH(int, local_mode);
    QFETCH(bool, posix_rename);
    QFETCH(int, expected);
    SshFixture::Options options;
    options.posix_rename = posix_rename;
    start(options);
    const QString target = remote(QStringLiteral("/root/tool"));
    // With -1 no file is put there, and the upload creates the target.
    if (replaced >= 0) {
        _write(target, "old\n");
        // chmod ignores the umask, which would otherwise have a say in the mode of the file just
        // written.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(replaced)), 0);
    }
    _write(local(QStringLiteral("tool")), "new\n");
    QCOMPARE(
        ::chmod(QFile::encodeName(local(QStringLiteral("tool"))).constData(), mode_t(local_mode)),
        0);

    QString error;
    // Neither a progress callback nor a cancel flag is given; both are optional.
    QVERIFY2(SftpUpload().upload(m_session, local(QStringLiteral("tool")),
                                 QStringLiteral("/root/tool"), nullptr, nullptr, &error),
             qPrintable(error));
    QCOMPARE(_read(target), QByteArray("new\n"));
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &status), 0);
    QCOMPARE(int(status.st_mode & 07777), expected);
    QCOMPARE(_others(remote(QStringLiteral("/root")), {QStringLiteral("tool")}), QStringList());
}

void TestSftpUpload::fallback_failure_keeps_old_copy_data() {
    // Without posix-rename the old file is moved aside (".NAME.old-…"), the
    // new one (".NAME.part-…") moved in, and the old one removed. refused:
    // renames from paths holding these fail. left: what remains besides the
    // target, by kind of name ("old" or "part").
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("left");
    // "/root/app.conf" does not match "/root/.app.conf.part-…" because of the dot, so only the
    // first rename is refused. The message says that the original file could not be moved aside.
    QTest::newRow("moving the old file aside fails")
        << QStringList{"/root/app.conf"} << QStringLiteral("无法移开原文件 /root/app.conf")
        << QStringList{};
    // Moving aside works, moving in fails, and the way back from ".old-" is open. The message says
    // that the original was put back, and the partial file is gone too.
    QTest::newRow("moving the new one in fails, old one put back")
        << QStringList{".part-"} << QStringLiteral("原文件已放回原处") << QStringList{};
    // With the way back refused as well, the target is missing and both copies stay under their
    // hidden names. The expected text stops at ".old-", since the rest of the name is not known
    // beforehand.
    QTest::newRow("putting the old one back fails too")
        << QStringList{".part-", ".old-"} << QStringLiteral("原文件现在是 /root/.app.conf.old-")
        << QStringList{"old", "part"};
}

void TestSftpUpload::fallback_failure_keeps_old_copy() {
    QFETCH(QStringList, refused);
    QFETCH(QString, expected);
    QFETCH(QStringList, left);
    SshFixture::Options options;
    options.posix_rename = false;
    options.refuse_rename = refused;
    start(options);
    const QString target = remote(QStringLiteral("/root/app.conf"));
    const QByteArray old_content("old settings\n");
    const QByteArray new_content("new settings\n");
    _write(target, old_content);
    _write(local(QStringLiteral("app.conf")), new_content);

    QString error;
    QVERIFY(!SftpUpload().upload(m_session, local(QStringLiteral("app.conf")),
                                 QStringLiteral("/root/app.conf"), nullptr, nullptr, &error));
    // The row gives only a part of the message, as the whole may hold generated names.
    QVERIFY2(error.contains(expected), qPrintable(error));
    const QStringList others = _others(remote(QStringLiteral("/root")), {"app.conf"});
    QCOMPARE(others.size(), left.size());
    // Nothing left over means that the target must be back in place with its old contents.
    if (left.isEmpty()) {
        QCOMPARE(_read(target), old_content);
        return;
    }
    // The error names both files, and each holds what it says.
    QVERIFY(!QFileInfo::exists(target));
    for (const QString& name : others) {
        const bool is_old = name.startsWith(QLatin1String(".app.conf.old-"));
        QVERIFY2(is_old || name.startsWith(QLatin1String(".app.conf.part-")), qPrintable(name));
        // The user needs these names to recover by hand, so the error has to give the full path of
        // each file left.
        QVERIFY2(error.contains("/root/" + name), qPrintable(error));
        QCOMPARE(_read(remote("/root/" + name)), is_old ? old_content : new_content);
    }
}

void TestSftpUpload::directory_in_the_way_is_left_alone_data() {
    QTest::addColumn<bool>("posix_rename");
    QTest::newRow("posix-rename") << true;
    QTest::newRow("fallback rename") << false;
}

// A plain rename moves a directory as readily as a file, so the fallback must not simply move
// aside whatever has the target's name. The file inside shows that the directory is still the same
// one.
void TestSftpUpload::directory_in_the_way_is_left_alone() {
    QFETCH(bool, posix_rename);
    SshFixture::Options options;
    options.posix_rename = posix_rename;
    start(options);
    _write(remote(QStringLiteral("/root/data/inside.txt")), "inside\n");
    _write(local(QStringLiteral("data")), "a file\n");

    QString error;
    QVERIFY(!SftpUpload().upload(m_session, local(QStringLiteral("data")),
                                 QStringLiteral("/root/data"), nullptr, nullptr, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(_read(remote(QStringLiteral("/root/data/inside.txt"))), QByteArray("inside\n"));
    QCOMPARE(_others(remote(QStringLiteral("/root")), {QStringLiteral("data")}), QStringList());
}

void TestSftpUpload::server_refusal_removes_partial_file_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    // The server accepts 1 MiB of the 4 MiB, so the partial file already has data in it when the
    // error comes.
    QTest::newRow("write refused halfway")
        << QStringLiteral("/root/big.bin") << QStringLiteral("No space left on device");
    // Fails with the "no such file" status, code 2. /root/big.bin is only a bystander in this row.
    QTest::newRow("missing directory")
        << QStringLiteral("/root/nowhere/big.bin") << QStringLiteral("(SFTP 2)");
}

void TestSftpUpload::server_refusal_removes_partial_file() {
    QFETCH(QString, target);
    QFETCH(QString, expected);
    SshFixture::Options options;
    options.write_limit = 1024 * 1024;
    start(options);
    const QByteArray old_content("the old one\n");
    // Written straight to disk, so the server's write limit does not apply to it.
    _write(remote(QStringLiteral("/root/big.bin")), old_content);
    _write(local(QStringLiteral("big.bin")), _random_bytes(4 * 1024 * 1024, 11));

    QString error;
    QVERIFY(!SftpUpload().upload(m_session, local(QStringLiteral("big.bin")), target, nullptr,
                                 nullptr, &error));
    QVERIFY2(error.contains(expected), qPrintable(error));
    QCOMPARE(_read(remote(QStringLiteral("/root/big.bin"))), old_content);
    // Also shows that the missing directory was not created along the way.
    QCOMPARE(_others(remote(QStringLiteral("/root")), {QStringLiteral("big.bin")}), QStringList());
}

void TestSftpUpload::dropped_connection_keeps_old_file() {
    start();
    // Worked out before the upload, so the check at the end needs nothing from the stopped
    // fixture.
    const QString target = remote(QStringLiteral("/root/data.bin"));
    const QByteArray old_content("still here\n");
    _write(target, old_content);
    const QByteArray content = _random_bytes(8 * 1024 * 1024, 5);
    _write(local(QStringLiteral("data.bin")), content);

    bool dropped = false;
    QString error;
    const bool ok = SftpUpload().upload(
        m_session, local(QStringLiteral("data.bin")), QStringLiteral("/root/data.bin"),
        [&](qint64 done) {
            // Stops the server once, at the first report from 4 MiB of 8 on.
            if (!dropped && done >= content.size() / 2) {
                dropped = true;
                m_fixture->stop();
            }
        },
        nullptr, &error);
    // Without this, an upload that failed early for another reason would pass as a dropped
    // connection.
    QVERIFY(dropped);
    QVERIFY(!ok);
    QVERIFY(!error.isEmpty());
    // Stray files are not looked for: with the connection gone, the client can no longer ask the
    // server to remove its partial file.
    QCOMPARE(_read(target), old_content);
}

void TestSftpUpload::cancel_stops_and_cleans_up() {
    start();
    const QString target = remote(QStringLiteral("/root/data.bin"));
    const QByteArray old_content("keep me\n");
    _write(target, old_content);
    // Much larger than what is sent by the first report, so the cancel comes well before the end.
    const QByteArray content = _random_bytes(16 * 1024 * 1024, 9);
    _write(local(QStringLiteral("data.bin")), content);

    std::atomic<bool> cancel{false};
    qint64 last = 0;
    QString error;
    const bool ok = SftpUpload().upload(
        m_session, local(QStringLiteral("data.bin")), QStringLiteral("/root/data.bin"),
        [&](qint64 done) {
            last = done;
            // Set again at each report, which changes nothing after the first.
            cancel = true;
        },
        &cancel, &error);
    QVERIFY(!ok);
    // The text means "upload cancelled"; a cancel must not look like a server error.
    QCOMPARE(error, QStringLiteral("上传已取消"));
    // Had the whole file been sent regardless, the last report would equal its size.
    QVERIFY(last < content.size());
    QCOMPARE(_read(target), old_content);
    QCOMPARE(_others(remote(QStringLiteral("/root")), {QStringLiteral("data.bin")}), QStringList());

    // The session goes on working: the next upload succeeds.
    QVERIFY2(SftpUpload().upload(m_session, local(QStringLiteral("data.bin")),
                                 QStringLiteral("/root/data.bin"), nullptr, nullptr, &error),
             qPrintable(error));
    QVERIFY(_read(target) == content);
}

void TestSftpUpload::interrupted_session_returns_at_once() {
    start();
    _write(local(QStringLiteral("data.bin")), _random_bytes(8 * 1024 * 1024, 13));
    // A server that stops answering midway: only interrupt() ends the wait.
    QString error;
    bool frozen = false;
    std::thread breaker;
    const bool ok = SftpUpload().upload(
        m_session, local(QStringLiteral("data.bin")), QStringLiteral("/root/data.bin"),
        [&](qint64) {
            // Acts on the first report only. Assigning a new thread to breaker while the old one
            // is still joinable would end the program.
            if (frozen) return;
            frozen = true;
            m_fixture->freeze();
            // interrupt() has to come from another thread, because this one is inside upload() and
            // waiting for the server. The copied pointer keeps the session alive for as long as
            // the thread needs it.
            breaker = std::thread([session = m_session] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                session->interrupt();
            });
        },
        nullptr, &error);
    // Joined before the first check: a failed check returns at once, and destroying a joinable
    // thread ends the program. It is not joinable if no progress was ever reported.
    if (breaker.joinable()) breaker.join();
    // Also ahead of the checks, so that cleanup() never has to deal with a frozen server.
    m_fixture->thaw();
    QVERIFY(frozen);
    QVERIFY(!ok);
    // The text means "connection closed".
    QCOMPARE(error, QStringLiteral("连接已关闭"));
}

void TestSftpUpload::shell_keeps_working_during_upload() {
    start();
    const QByteArray content = _random_bytes(12 * 1024 * 1024, 17);
    _write(local(QStringLiteral("data.bin")), content);
    QString error;
    // Opened before the upload starts, so both channels share the session from the first byte on.
    const std::shared_ptr<SshChannel> shell = SshChannel::open_shell(m_session, &error);
    QVERIFY2(shell, qPrintable(error));

    // The upload on a thread of its own; this thread talks to the shell on the
    // same session meanwhile.
    std::atomic<bool> finished{false};
    // ok and upload_error are plain variables written by the transfer thread, so this thread reads
    // them only after join().
    bool ok = false;
    QString upload_error;
    std::thread transfer([&] {
        ok = SftpUpload().upload(m_session, local(QStringLiteral("data.bin")),
                                 QStringLiteral("/root/data.bin"), nullptr, nullptr, &upload_error);
        // Comes last in the thread, so the loop below does not stop while the upload is still at
        // work.
        finished = true;
    });
    // The shell has to work out 6*7. A terminal that merely echoes the typed line gives
    // "marker-$((6*7))", so "marker-42" proves that the command ran.
    const QByteArray command("echo marker-$((6*7))\n");
    // The result is kept and checked later; a failing check here would return with the transfer
    // thread still running.
    const bool written =
        shell->write_some(command.constData(), command.size(), &error) == command.size();
    QByteArray output;
    QDeadlineTimer deadline(120000);
    // Reading goes on after the marker has come until the upload is done too, so both threads keep
    // using the session. The deadline ends the loop if either never happens.
    while (written && !deadline.hasExpired() && !(finished && output.contains("marker-42"))) {
        char buffer[4096];
        const int n = shell->read_ready(buffer, sizeof buffer);
        if (n > 0) output.append(buffer, n);
        // Waits for data when there was nothing to read, instead of spinning.
        if (n <= 0) m_session->wait_readable(5);
    }
    // Every check comes after this line, for the same reason as in the test above.
    transfer.join();
    QVERIFY2(written, qPrintable(error));
    QVERIFY2(ok, qPrintable(upload_error));
    QVERIFY(_read(remote(QStringLiteral("/root/data.bin"))) == content);
    QVERIFY2(output.contains("marker-42"), output.constData());
}

QTEST_GUILESS_MAIN(TestSftpUpload)
#include "test_sftp_upload.moc"
