/*
 * Runs the file transfer code against an SSH server fixture started by the tests, then checks the
 * dialogs, the console lines and the files left on disk. The server's file tree is a folder on
 * this machine, so a test sets up and inspects both sides with plain file calls. Most tests queue
 * an answer for the file dialog, call the controller and then look at what Dialogs and
 * ConsoleCapture recorded; a few call SftpTransfer or LocalDir directly. One worker session is
 * shared across the tests, while the local folders, the server's /root and the control files
 * (listing.json, gate, gate-opened) are put back before each one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <mutex>

#include "app/file_transfer_controller.h"
#include "common/dialogs.h"
#include "session/proxy_manager.h"
#include "session/sftp/sftp_link.h"
#include "session/sftp_transfer.h"
#include "session/ssh_thread.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"

namespace {

// Read replies are cut to this (not a divisor of the 64 KiB requests), so
// short reads happen all through a large file.
constexpr int kFixtureMaxRead = 40000;

// The same seed gives the same bytes again, so a failing comparison can be repeated. Each byte is
// the low 8 bits of one generated number, which means zero bytes and bytes above 127 turn up too.
QByteArray _random_bytes(int size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(generator.generate() & 0xff);
    return bytes;
}

// Creates missing parent folders first, so callers can name a deep path at once. A failed check in
// here marks the test as failed but returns only from this helper, and the caller goes on.
void _write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// A file that cannot be opened gives the text <missing> instead of an empty array, so a comparison
// with QByteArray() passes only for a file that exists and is empty, as for empty.txt in
// download_copies_tree.
QByteArray _read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// Every entry below dir (links not followed), as relative paths, sorted;
// directories end in "/", links in "@".
QStringList _tree(const QString& dir) {
    QStringList entries;
    // Hidden and System are needed for a complete picture: without them dot files, dangling links
    // and special files would be left out, and a stray one would go unnoticed.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString entry = QDir(dir).relativeFilePath(it.filePath());
        // The link test has to come first, because isDir() follows links: a link to a folder would
        // otherwise be listed as "m_sub/" instead of "m_sub@".
        if (info.isSymLink())
            entry += '@';
        else if (info.isDir())
            entry += '/';
        entries << entry;
    }
    // The iterator promises no order. Expected lists must be in the same plain string order, where
    // "sub/" comes before "sub/b.txt" and Chinese names come after ASCII ones.
    entries.sort();
    return entries;
}

// Writes a file whose path is given as raw bytes (not every name is UTF-8).
void _write_raw(const QByteArray& path, const QByteArray& bytes) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY2(fd >= 0, path.constData());
    QCOMPARE(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())),
             ssize_t(bytes.size()));
    ::close(fd);
}

// Counterpart of _write_raw: the path goes to the system as bytes, with no conversion through
// QString that could change a name that is not UTF-8.
QByteArray _read_raw(const QByteArray& path) {
    QFile file;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // AutoCloseHandle hands the descriptor to the QFile, which closes it on return; without the
    // flag each call would leak one.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return QByteArray("<missing>");
    return file.readAll();
}

}  // namespace

using ByteList = QList<QByteArray>;

// Qt Test runs the private slots in order, with init() and cleanup() around each data row. The
// server, the proxy and the main worker live for the whole run, whereas the home folder and the
// console capture are made anew for each row.
class TestFileTransfer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // A slot ending in _data fills the table for the slot of the same name without the ending,
    // which then runs once per row. The two names must stay in step.
    void upload_lands_in_root_data();
    void upload_lands_in_root();
    void upload_failure_shows_error();
    void actions_need_a_session_data();
    void actions_need_a_session();
    void cancelled_dialog_does_nothing_data();
    void cancelled_dialog_does_nothing();
    void download_copies_tree_data();
    void download_copies_tree();
    void download_twice_overwrites();
    void empty_or_missing_remote_folder_data();
    void empty_or_missing_remote_folder();
    void only_files_and_folders_are_fetched();
    void walk_stops_at_refused_entry_data();
    void walk_stops_at_refused_entry();
    void hostile_names_never_escape();
    void vanished_and_long_entries();
    void hostile_names_data();
    void hostile_names();
    void walk_limits_data();
    void walk_limits();
    void local_writes_refuse_names_data();
    void local_writes_refuse_names();
    void local_ip_folder_that_is_a_link_is_refused();
    void worker_output_flows_during_transfer();
    void cancel_keeps_complete_files();
    void session_ends_during_dialog_data();
    void session_ends_during_dialog();

private:
    // Turns a path as the server sees it into the place on this disk where the fixture keeps it.
    // The path must begin with a slash, since the two parts are simply joined.
    QString remote(const QString& path) const { return m_fixture->fs_root() + path; }
    // Same joining rule as remote(), below the test's own local folder. Usable only once init()
    // has set m_local.
    QString local(const QString& path) const { return m_local + path; }
    std::unique_ptr<SSHThread> start_worker(bool via_jump);
    // The controller gets a function, not a pointer, so it sees the value m_current has at the
    // moment it asks. Setting m_current to null is how a test plays a window without a session.
    FileTransferController controller() {
        return FileTransferController(nullptr, m_home->paths(), [this] { return m_current; });
    }
    // Chooses local("/pick") in the directory dialog and downloads.
    void download();
    QList<Dialogs::Shown> boxes() const;

    // Declared first and so destroyed last: the server's files and the known_hosts file are inside
    // this folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshFixture> m_fixture;
    std::unique_ptr<ProxyManager> m_proxy;
    std::unique_ptr<SSHThread> m_worker;
    // Not owned. It points at m_worker unless a test sets it to null or to a worker of its own.
    SSHThread* m_current = nullptr;
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<ConsoleCapture> m_console;
    QString m_local;
};

// The order matters: dialogs go into test mode before anything could open one, and the server must
// be up before the worker connects to it. If a check fails here, Qt Test runs none of the tests.
void TestFileTransfer::initTestCase() {
    Dialogs::set_test_mode(true);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    SshFixture::Options options;
    options.max_read = kFixtureMaxRead;
    options.lifetime_seconds = 600;
    m_fixture = std::make_unique<SshFixture>(m_dir->filePath(QStringLiteral("server")), options);
    QVERIFY2(m_fixture->started(), qPrintable(m_fixture->start_error()));
    m_proxy = std::make_unique<ProxyManager>(m_dir->filePath(QStringLiteral("known_hosts")));
    m_worker = start_worker(false);
    QVERIFY(m_worker);
}

// The thread is stopped and waited for before its object is deleted, and the server goes last
// because the worker and the proxy are its clients. m_worker is null when the connection in
// initTestCase() failed.
void TestFileTransfer::cleanupTestCase() {
    if (m_worker) {
        m_worker->stop();
        m_worker->wait(20000);
    }
    m_worker.reset();
    m_proxy.reset();
    m_fixture.reset();
}

void TestFileTransfer::init() {
    m_home = std::make_unique<TestHome>();
    m_local = m_dir->filePath(QStringLiteral("local"));
    // rm, not QDir: some names the tests make are not UTF-8.
    QCOMPARE(QProcess::execute(QStringLiteral("rm"),
                               {QStringLiteral("-rf"), m_local, remote(QStringLiteral("/root"))}),
             0);
    // Two sibling folders: pick is what the directory dialog returns, and outside must stay
    // untouched, so a write that gets out of pick can be seen.
    QDir().mkpath(local(QStringLiteral("/pick")));
    QDir().mkpath(local(QStringLiteral("/outside")));
    QDir().mkpath(remote(QStringLiteral("/root")));
    // These files steer the fixture from outside. One left by an earlier test would add made-up
    // entries to a listing or let a held read through too early.
    for (const char* name : {"listing.json", "gate", "gate-opened"})
        QFile::remove(m_fixture->root() + '/' + QLatin1String(name));
    // The test before may have left null here, or the address of a worker that was deleted when
    // that test ended.
    m_current = m_worker.get();
    m_console = std::make_unique<ConsoleCapture>();
}

void TestFileTransfer::cleanup() {
    // The dialog record is shared by the whole program, so without this the next test would also
    // count the boxes of this one.
    Dialogs::reset();
    m_console.reset();
    m_home.reset();
}

// Returns a worker whose channel is up, or null if the jump host, the tunnel or the login does not
// get there. Each call opens a new session; the caller owns the worker and has to stop it and wait
// for it.
std::unique_ptr<SSHThread> TestFileTransfer::start_worker(bool via_jump) {
    std::shared_ptr<SshChannel> channel;
    const QString known_hosts = m_dir->filePath(QStringLiteral("known_hosts"));
    QString error;
    // The one fixture plays both parts: the proxy logs in to it as the jump host and then tunnels
    // back to the same address and port as the target.
    if (via_jump) {
        if (!m_proxy->connect(QStringLiteral("127.0.0.1"), m_fixture->port(),
                              QString::fromLatin1(SshFixture::kUser),
                              QString::fromLatin1(SshFixture::kPassword), &error)) {
            qWarning() << "jump host:" << error;
            return nullptr;
        }
        channel = m_proxy->create_tunnel(QStringLiteral("127.0.0.1"), m_fixture->port(), &error);
        if (!channel) return nullptr;
    }
    // For a direct connection channel is still empty here, and the worker gets the address and
    // port alone to go by.
    auto worker = std::make_unique<SSHThread>(
        QStringLiteral("127.0.0.1"), m_fixture->port(), QString::fromLatin1(SshFixture::kUser),
        QString::fromLatin1(SshFixture::kPassword), channel, known_hosts);
    worker->start();
    // The wait polls every 20 ms for at most 20 seconds. qWait() keeps the event loop running
    // meanwhile, so events meant for this thread are still delivered.
    QElapsedTimer clock;
    clock.start();
    while (!worker->has_channel() && clock.elapsed() < 20000) QTest::qWait(20);
    if (!worker->has_channel()) return nullptr;
    return worker;
}

// The answer has to be queued before the controller runs, because the dialog is answered from it
// without a user. The call returns only when the transfer is over and its final box has been
// recorded, so tests can check results on the next line.
void TestFileTransfer::download() {
    Dialogs::set_next_file_name(local(QStringLiteral("/pick")));
    controller().download_ip_file();
}

// Leaves out the file and directory choosers, which are recorded as well. A test can then ask for
// exactly one result box however the path was chosen.
QList<Dialogs::Shown> TestFileTransfer::boxes() const {
    QList<Dialogs::Shown> result;
    for (const Dialogs::Shown& shown : Dialogs::shown()) {
        if (shown.kind == Dialogs::Kind::Information || shown.kind == Dialogs::Kind::Warning ||
            shown.kind == Dialogs::Kind::Critical)
            result << shown;
    }
    return result;
}

void TestFileTransfer::upload_lands_in_root_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("existing");
    QTest::newRow("new_file") << QStringLiteral("payload.bin") << false;
    QTest::newRow("replaces_longer_remote_file") << QStringLiteral("payload.bin") << true;
    QTest::newRow("chinese_name_with_space") << QStringLiteral("报告 一.txt") << false;
}

// The local file sits three folders deep, which shows that only its last name part is used on the
// server. The content is 3 * 131072 + 12345 = 405561 bytes long.
void TestFileTransfer::upload_lands_in_root() {
    QFETCH(QString, name);
    QFETCH(bool, existing);
    // Several write chunks and a partial one; zero bytes and high bytes.
    const QByteArray content = _random_bytes(3 * 128 * 1024 + 12345, 7);
    const QString source = local(QStringLiteral("/a/b/c/") + name);
    _write(source, content);
    // The old file is longer than the new one (600000 against 405561 bytes), so an upload that did
    // not cut it would leave 194439 old bytes at the end and fail the content check.
    if (existing) _write(remote(QStringLiteral("/root/") + name), QByteArray(600000, 'x'));

    Dialogs::set_next_file_name(source);
    controller().upload_file();

    const QList<Dialogs::Shown> shown = Dialogs::shown();
    // Exactly the chooser and the success box: no further question is asked, not even when the
    // remote file already exists.
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0].kind, Dialogs::Kind::OpenFile);
    QCOMPARE(shown[0].title, QStringLiteral("选择要上传的文件"));
    QCOMPARE(shown[1].kind, Dialogs::Kind::Information);
    QCOMPARE(shown[1].title, QStringLiteral("成功"));
    QCOMPARE(shown[1].text, QStringLiteral("文件已成功上传到 /root/") + name);
    QVERIFY(_read(remote(QStringLiteral("/root/") + name)) == content);
    // The uploaded file is the only entry, so no partial or helper file may stay behind in /root.
    QCOMPARE(_tree(remote(QStringLiteral("/root"))), QStringList{name});
}

void TestFileTransfer::upload_failure_shows_error() {
    // No /root on the server.
    QDir(remote(QStringLiteral("/root"))).removeRecursively();
    const QString source = local(QStringLiteral("/x.txt"));
    _write(source, "data");
    Dialogs::set_next_file_name(source);
    controller().upload_file();

    const QList<Dialogs::Shown> shown = boxes();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].kind, Dialogs::Kind::Critical);
    QCOMPARE(shown[0].title, QStringLiteral("错误"));
    // The fixed prefix is 10 characters long, so a text longer than that carries an actual reason.
    // The reason itself is left open because its wording comes from below.
    QVERIFY2(shown[0].text.startsWith(QStringLiteral("上传文件时发生错误：")) &&
                 shown[0].text.size() > 10,
             qPrintable(shown[0].text));
}

void TestFileTransfer::actions_need_a_session_data() {
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload") << true;
    QTest::newRow("download") << false;
}

void TestFileTransfer::actions_need_a_session() {
    QFETCH(bool, upload);
    m_current = nullptr;
    if (upload)
        controller().upload_file();
    else
        controller().download_ip_file();
    const QList<Dialogs::Shown> shown = Dialogs::shown();
    // Counts all dialogs, choosers included: the warning must come first and the user is never
    // asked for a file or folder.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].kind, Dialogs::Kind::Warning);
    QCOMPARE(shown[0].title, QStringLiteral("警告"));
    QCOMPARE(shown[0].text, QStringLiteral("请先连接到服务器"));
}

void TestFileTransfer::cancelled_dialog_does_nothing_data() {
    actions_need_a_session_data();
}

// No answer is queued, so the chooser ends as if the user had cancelled it.
void TestFileTransfer::cancelled_dialog_does_nothing() {
    QFETCH(bool, upload);
    if (upload)
        controller().upload_file();
    else
        controller().download_ip_file();
    // The one dialog is the chooser itself. The pick folder has to stay fully empty: the local ip
    // folder may be made only after a folder was chosen.
    QCOMPARE(Dialogs::shown().size(), 1);
    QVERIFY(boxes().isEmpty());
    QCOMPARE(_tree(local(QStringLiteral("/pick"))), QStringList());
}

void TestFileTransfer::download_copies_tree_data() {
    QTest::addColumn<bool>("via_jump");
    QTest::addColumn<bool>("desktop");
    QTest::newRow("direct_start_in_chinese_desktop") << false << false;
    QTest::newRow("direct_start_in_desktop") << false << true;
    QTest::newRow("through_jump_host") << true << false;
}

void TestFileTransfer::download_copies_tree() {
    QFETCH(bool, via_jump);
    QFETCH(bool, desktop);
    std::unique_ptr<SSHThread> jump_worker;
    if (via_jump) {
        jump_worker = start_worker(true);
        QVERIFY(jump_worker);
        // The controller now gets the tunnelled session instead of the shared one. init() points
        // m_current back before the next row, after jump_worker is gone.
        m_current = jump_worker.get();
    }
    // With a Desktop folder in the home, the chooser is expected to start there; without one it is
    // expected to start in 桌面.
    if (desktop) QDir().mkpath(m_home->home() + QStringLiteral("/Desktop"));

    // A few MB: many pipelined requests, short replies among them.
    const QByteArray big = _random_bytes(3 * 1024 * 1024 + 777, 1);
    const QByteArray small = _random_bytes(5000, 2);
    // Exactly two requests of 65536 bytes, so the end of the file falls on a request boundary.
    // With replies cut to 40000 bytes, the first request still lacks 25536 bytes after its first
    // reply.
    const QByteArray exact = _random_bytes(2 * 65536, 3);
    _write(remote(QStringLiteral("/root/ip/big.bin")), big);
    _write(remote(QStringLiteral("/root/ip/a.txt")), "first\r\nline\n");
    _write(remote(QStringLiteral("/root/ip/sub/small.bin")), small);
    _write(remote(QStringLiteral("/root/ip/sub/deeper/exact.bin")), exact);
    _write(remote(QStringLiteral("/root/ip/sub/deeper/empty.txt")), QByteArray());
    _write(remote(QStringLiteral("/root/ip/中文 目录/文件.txt")), "中文内容");
    // A folder without files must still be created locally, but it does not count: the box below
    // speaks of 6 files, the ones written above.
    QDir().mkpath(remote(QStringLiteral("/root/ip/empty_dir")));

    download();

    const QList<Dialogs::Shown> shown = Dialogs::shown();
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0].kind, Dialogs::Kind::Directory);
    QCOMPARE(shown[0].title, QStringLiteral("选择保存目录"));
    QCOMPARE(shown[0].text,
             m_home->home() + (desktop ? QStringLiteral("/Desktop") : QStringLiteral("/桌面")));
    QCOMPARE(shown[1].kind, Dialogs::Kind::Information);
    QCOMPARE(shown[1].title, QStringLiteral("成功"));
    QCOMPARE(shown[1].text, QStringLiteral("成功下载了 6 个文件到 %1/pick/ip").arg(m_local));
    // A clean download prints nothing, so any line here means an entry was skipped or failed.
    QVERIFY2(m_console->lines().isEmpty(), qPrintable(m_console->lines().join('\n')));

    const QString ip = local(QStringLiteral("/pick/ip"));
    QCOMPARE(_tree(ip), (QStringList{"a.txt", "big.bin", "empty_dir/", "sub/", "sub/deeper/",
                                     "sub/deeper/empty.txt", "sub/deeper/exact.bin",
                                     "sub/small.bin", "中文 目录/", "中文 目录/文件.txt"}));
    QVERIFY(_read(ip + "/big.bin") == big);
    QVERIFY(_read(ip + "/sub/small.bin") == small);
    QVERIFY(_read(ip + "/sub/deeper/exact.bin") == exact);
    QCOMPARE(_read(ip + "/sub/deeper/empty.txt"), QByteArray());
    QCOMPARE(_read(ip + "/a.txt"), QByteArray("first\r\nline\n"));
    QCOMPARE(_read(ip + "/中文 目录/文件.txt"), QByteArray("中文内容"));

    // The worker's connection runs through the proxy, so the worker has to end before the proxy
    // closes. The next use of the proxy then starts from a closed one.
    if (jump_worker) {
        jump_worker->stop();
        QVERIFY(jump_worker->wait(20000));
        m_proxy->close();
    }
}

void TestFileTransfer::download_twice_overwrites() {
    _write(remote(QStringLiteral("/root/ip/a.txt")), QByteArray(100000, 'a'));
    _write(remote(QStringLiteral("/root/ip/sub/b.txt")), "old b");
    download();
    QCOMPARE(_read(local(QStringLiteral("/pick/ip/a.txt"))), QByteArray(100000, 'a'));

    // Shorter now: the old tail must not survive. A local extra file stays.
    _write(remote(QStringLiteral("/root/ip/a.txt")), "new a");
    _write(remote(QStringLiteral("/root/ip/sub/b.txt")), "new b");
    _write(local(QStringLiteral("/pick/ip/mine.txt")), "mine");
    // Drops the boxes of the first download, so that the checks below see only those of the
    // second.
    Dialogs::reset();
    download();

    QCOMPARE(boxes().size(), 1);
    QCOMPARE(boxes()[0].text, QStringLiteral("成功下载了 2 个文件到 %1/pick/ip").arg(m_local));
    QCOMPARE(_read(local(QStringLiteral("/pick/ip/a.txt"))), QByteArray("new a"));
    QCOMPARE(_read(local(QStringLiteral("/pick/ip/sub/b.txt"))), QByteArray("new b"));
    // mine.txt exists only locally: a download adds and replaces files but does not mirror
    // deletions, and it does not count files it did not fetch.
    QCOMPARE(_tree(local(QStringLiteral("/pick/ip"))),
             (QStringList{"a.txt", "mine.txt", "sub/", "sub/b.txt"}));
}

void TestFileTransfer::empty_or_missing_remote_folder_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << true << QStringLiteral("提示")
                           << QStringLiteral("/root/ip目录为空或下载失败");
    QTest::newRow("missing") << false << QStringLiteral("错误")
                             << QStringLiteral("服务器上不存在 /root/ip 目录");
}

void TestFileTransfer::empty_or_missing_remote_folder() {
    QFETCH(bool, exists);
    QFETCH(QString, title);
    QFETCH(QString, text);
    if (exists) QDir().mkpath(remote(QStringLiteral("/root/ip")));
    download();
    const QList<Dialogs::Shown> shown = boxes();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].kind, Dialogs::Kind::Warning);
    QCOMPARE(shown[0].title, title);
    QCOMPARE(shown[0].text, text);
    // Both rows leave an empty local ip folder, so it is made before the outcome of the remote
    // listing is known and is not removed afterwards.
    QCOMPARE(_tree(local(QStringLiteral("/pick"))), QStringList{"ip/"});
}

void TestFileTransfer::only_files_and_folders_are_fetched() {
    _write(remote(QStringLiteral("/root/ip/a.txt")), "a");
    _write(remote(QStringLiteral("/root/ip/sub/z.txt")), "z");
    _write(remote(QStringLiteral("/root/secret.txt")), "outside /root/ip");
    // Links are listed as links (a link to /dev/zero would never end), and
    // made-up devices, pipes and sockets have nothing to copy.
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), remote(QStringLiteral("/root/ip/zero"))));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), remote(QStringLiteral("/root/ip/broken.txt"))));
    QVERIFY(
        QFile::link(QStringLiteral("../secret.txt"), remote(QStringLiteral("/root/ip/sub/out"))));
    QVERIFY(QFile::link(QStringLiteral("sub"), remote(QStringLiteral("/root/ip/linkdir"))));
    // Keys in listing.json are remote folders, and the entries given for one are sent along with
    // its real content. This is how types and names that would be hard to create on disk get into
    // a listing.
    _write(m_fixture->root() + QStringLiteral("/listing.json"), R"({"/root/ip": [
        {"name": "pipe", "type": "fifo"}, {"name": "tty", "type": "chardev"},
        {"name": "disk", "type": "blockdev"}, {"name": "sock", "type": "socket"}]})");

    download();

    const QList<Dialogs::Shown> shown = boxes();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, QStringLiteral("成功下载了 2 个文件到 %1/pick/ip").arg(m_local));
    // The 8 items are the four made-up ones, which come first, then the three links in /root/ip in
    // sorted order, then the link in sub. Names are shown relative to /root/ip, and all folders
    // share a single line.
    QCOMPARE(m_console->lines(),
             QStringList{QStringLiteral("已跳过 8 个不是普通文件的项目: pipe, tty, disk, sock, "
                                        "broken.txt, linkdir, zero, sub/out")});
    QCOMPARE(_tree(local(QStringLiteral("/pick/ip"))), (QStringList{"a.txt", "sub/", "sub/z.txt"}));
}

void TestFileTransfer::walk_stops_at_refused_entry_data() {
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("copied");
    // A folder's files are fetched before its subfolders are visited.
    const QStringList all_files{"a.txt", "b_dir/", "b_dir/l.txt", "b_dir/n.txt", "c.txt"};
    // The four files are a.txt, c.txt, b_dir/l.txt and b_dir/n.txt. Only m_sub/y.txt is missing,
    // because its folder cannot be entered locally.
    QTest::newRow("local_file_named_like_subfolder") << QStringLiteral("file") << 4 << all_files;
    QTest::newRow("local_link_named_like_subfolder") << QStringLiteral("link") << 4 << all_files;
    // Here the listing of b_dir itself fails, so neither l.txt nor n.txt is fetched. What was done
    // before, a.txt and c.txt, stays and is counted.
    QTest::newRow("entry_without_type")
        << QStringLiteral("untyped") << 2 << QStringList{"a.txt", "b_dir/", "c.txt"};
}

void TestFileTransfer::walk_stops_at_refused_entry() {
    QFETCH(QString, blocker);
    QFETCH(int, count);
    QFETCH(QStringList, copied);
    // Listed sorted: l.txt, m_sub/, n.txt inside b_dir.
    _write(remote(QStringLiteral("/root/ip/a.txt")), "a");
    _write(remote(QStringLiteral("/root/ip/b_dir/l.txt")), "l");
    _write(remote(QStringLiteral("/root/ip/b_dir/m_sub/y.txt")), "y");
    _write(remote(QStringLiteral("/root/ip/b_dir/n.txt")), "n");
    _write(remote(QStringLiteral("/root/ip/c.txt")), "c");
    const QString local_sub = local(QStringLiteral("/pick/ip/b_dir/m_sub"));
    // Makes b_dir locally in advance, because the blocker has to be in place under the name m_sub
    // before the download gets there.
    QDir().mkpath(QFileInfo(local_sub).path());
    if (blocker == QLatin1String("file")) {
        _write(local_sub, "a plain file");
        copied << "b_dir/m_sub";
    } else if (blocker == QLatin1String("link")) {
        // The link leads to a real, empty folder, so following it would work and would put y.txt
        // into outside. The check at the end would then find it.
        QVERIFY(QFile::link(local(QStringLiteral("/outside")), local_sub));
        copied << "b_dir/m_sub@";
    } else {
        _write(m_fixture->root() + QStringLiteral("/listing.json"),
               R"({"/root/ip/b_dir": [{"name": "odd", "type": "untyped"}]})");
    }
    // The blocker was added at the end, but _tree() gives sorted entries: b_dir/m_sub belongs
    // between l.txt and n.txt.
    copied.sort();

    download();

    QCOMPARE(boxes().size(), 1);
    QCOMPARE(boxes()[0].text,
             QStringLiteral("成功下载了 %1 个文件到 %2/pick/ip").arg(count).arg(m_local));
    const QStringList lines = m_console->lines();
    QCOMPARE(lines.size(), 1);
    // The prefix has 25 characters, so a longer line also gives a reason after the colon. The line
    // names b_dir, the folder being walked, even when the refused entry is inside it.
    QVERIFY2(lines[0].startsWith(QStringLiteral("访问目录 /root/ip/b_dir 时出错: ")) &&
                 lines[0].size() > 25,
             qPrintable(lines[0]));
    QCOMPARE(_tree(local(QStringLiteral("/pick/ip"))), copied);
    QCOMPARE(_tree(local(QStringLiteral("/outside"))), QStringList());
}

void TestFileTransfer::hostile_names_never_escape() {
    // Names no file system holds, sent in front of the real entries. Each one
    // that is not skipped would reach a remote file that exists.
    _write(m_fixture->root() + QStringLiteral("/listing.json"), R"({"/root/ip": [
        {"name": "..", "type": "dir"},
        {"name": ".", "type": "dir"},
        {"name": "../escape.txt", "type": "file"},
        {"name": "sub/../../escape.txt", "type": "file"},
        {"name": "../../escape", "type": "dir"},
        {"name": "..\\escape.txt", "type": "file"},
        {"name": "", "type": "file"}
    ], "/root/ip/sub": [{"name": "../../escape.txt", "type": "file"}]})");
    // The names above would lead to these two real files: ../escape.txt from /root/ip is
    // /root/escape.txt, and ../../escape is /escape. A name let through would therefore fetch real
    // data and change the count.
    _write(remote(QStringLiteral("/root/escape.txt")), "escaped");
    _write(remote(QStringLiteral("/escape/x.txt")), "escaped");
    _write(remote(QStringLiteral("/root/ip/sub/ok.txt")), "ok");
    // A local link in the target pointing outside is replaced, not written through.
    _write(local(QStringLiteral("/outside/victim.txt")), "original");
    _write(remote(QStringLiteral("/root/ip/file_link")), "from server");
    QDir().mkpath(local(QStringLiteral("/pick/ip")));
    QVERIFY(QFile::link(local(QStringLiteral("/outside/victim.txt")),
                        local(QStringLiteral("/pick/ip/file_link"))));

    download();

    QCOMPARE(boxes().size(), 1);
    QCOMPARE(boxes()[0].text, QStringLiteral("成功下载了 2 个文件到 %1/pick/ip").arg(m_local));
    // The entries "." and ".." are passed over without a word, as they belong to a normal listing.
    // The other five names in /root/ip are reported, and so is the one in sub with its folder in
    // front, which makes 6. The empty name is shown as a pair of quotes.
    QCOMPARE(m_console->lines(),
             QStringList{QStringLiteral(
                 "已跳过 6 个名称无效的项目: ../escape.txt, sub/../../escape.txt, ../../escape, "
                 "..\\escape.txt, \"\", sub/../../escape.txt")});
    // Lists the whole local side, not just pick, so a file written one or two levels too high
    // would show. file_link appears without "@": it is now a plain file and no longer a link.
    QCOMPARE(_tree(m_local),
             (QStringList{"outside/", "outside/victim.txt", "pick/", "pick/ip/",
                          "pick/ip/file_link", "pick/ip/sub/", "pick/ip/sub/ok.txt"}));
    QCOMPARE(_read(local(QStringLiteral("/outside/victim.txt"))), QByteArray("original"));
    QCOMPARE(_read(local(QStringLiteral("/pick/ip/file_link"))), QByteArray("from server"));
}

void TestFileTransfer::vanished_and_long_entries() {
    // Listed but gone by the time they are read (injected in front of the real
    // entries), a name longer than any file system holds (shown cut short),
    // and a real name of 250 bytes.
    const QString too_long(300, QLatin1Char('n'));
    // 250 bytes fit into the 255 that common Linux file systems allow for a name, but leave only 5
    // to spare, so a longer suffix on a temporary name would not fit.
    const QString long_name(250, QLatin1Char('a'));
    _write(m_fixture->root() + QStringLiteral("/listing.json"),
           QStringLiteral(R"({"/root/ip": [{"name": "vanished.txt", "type": "file"},
                                          {"name": "%1", "type": "file"}],
                             "/root/ip/sub": [{"name": "gone_dir", "type": "dir"}]})")
               .arg(too_long)
               .toUtf8());
    _write(remote(QStringLiteral("/root/ip/") + long_name), "long");
    _write(remote(QStringLiteral("/root/ip/sub/z.txt")), "z");

    download();

    QCOMPARE(boxes().size(), 1);
    QCOMPARE(boxes()[0].text, QStringLiteral("成功下载了 2 个文件到 %1/pick/ip").arg(m_local));
    const QStringList lines = m_console->lines();
    // One line for each entry that failed, in the order of the walk: the files of /root/ip first,
    // then the folder inside sub. Each failure costs only that entry, and the two real files still
    // arrive.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith(QStringLiteral("下载文件 vanished.txt 时出错: ")),
             qPrintable(lines[0]));
    // Of the 300 characters only the first 80 are shown, followed by an ellipsis.
    QVERIFY2(lines[1].startsWith(QStringLiteral("下载文件 %1… 时出错: ").arg(too_long.left(80))),
             qPrintable(lines[1]));
    QVERIFY2(lines[2].startsWith(QStringLiteral("访问目录 /root/ip/sub/gone_dir 时出错: ")),
             qPrintable(lines[2]));
    // gone_dir remains as an empty local folder, since it is created before the remote listing
    // fails. The two files that failed leave nothing behind.
    QCOMPARE(_tree(m_local),
             (QStringList{"outside/", "pick/", "pick/ip/", "pick/ip/" + long_name, "pick/ip/sub/",
                          "pick/ip/sub/gone_dir/", "pick/ip/sub/z.txt"}));
    QCOMPARE(_read(local(QStringLiteral("/pick/ip/") + long_name)), QByteArray("long"));
}

void TestFileTransfer::hostile_names_data() {
    // listing: made-up entries (listing.json); files: real remote files under
    // /root/ip as raw relative paths, each holding "c:" and its path; box: the
    // text shown; console: the lines printed (as prefixes); fetched: the files
    // that must arrive, byte for byte under the same names.
    QTest::addColumn<QByteArray>("listing");
    // Names are kept as byte arrays because some rows hold bytes that are not valid UTF-8 and
    // would not survive a trip through QString.
    QTest::addColumn<ByteList>("files");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("console");
    QTest::addColumn<ByteList>("fetched");
    const QString none = QStringLiteral("/root/ip目录为空或下载失败");
    const QString nul =
        QStringLiteral("访问目录 /root/ip 时出错: SFTP回复格式错误：文件名中含有空字符");
    // The %1 stays open here and is filled with the local folder in hostile_names().
    const QString two = QStringLiteral("成功下载了 2 个文件到 %1/pick/ip");
    const QString one = QStringLiteral("成功下载了 1 个文件到 %1/pick/ip");
    // One name with a NUL spoils the whole listing: even the harmless a.txt is not fetched, and
    // the box is the one for an empty folder. The "hex" key gives a name byte by byte.
    QTest::newRow("dot_dot_nul_folders_climb_nowhere")
        << QByteArray(R"({"/root/ip": [{"hex": "2e2e00", "type": "dir"},
                                      {"hex": "2e2e0078", "type": "dir"}]})")
        << ByteList{"a.txt"} << none << QStringList{nul} << ByteList{};
    QTest::newRow("nul_inside_a_file_name")
        << QByteArray(R"({"/root/ip": [{"hex": "612e74787400782e747874", "type": "file"}]})")
        << ByteList{"a.txt"} << none << QStringList{nul} << ByteList{};
    // The names must arrive unchanged and without any console line, in a folder name as well as in
    // file names.
    QTest::newRow("names_that_are_not_utf8")
        << QByteArray("{}") << ByteList{"caf\xe9.txt", "\xff\xfe/\xc3\x28.bin"} << two
        << QStringList{} << ByteList{"caf\xe9.txt", "\xff\xfe/\xc3\x28.bin"};
    // The name passes the check but no such file exists, so its download fails and a.txt still
    // follows. The point is the message: control bytes are printed as \x1b and \x0d and so cannot
    // act on a terminal.
    QTest::newRow("control_bytes_shown_escaped")
        << QByteArray(R"({"/root/ip": [{"hex": "1b5b33316d0d65766964", "type": "file"}]})")
        << ByteList{"a.txt"} << one
        << QStringList{QStringLiteral("下载文件 \\x1b[31m\\x0devid 时出错: ")} << ByteList{"a.txt"};
    // dup.txt is listed once by the made-up entry and once for real. Both are fetched and counted,
    // so the box says 2 although one file is left.
    QTest::newRow("same_name_twice")
        << QByteArray(R"({"/root/ip": [{"name": "dup.txt", "type": "file"}]})")
        << ByteList{"dup.txt"} << two << QStringList{} << ByteList{"dup.txt"};
    // The file x is fetched first, as files go before subfolders. The folder x then finds a plain
    // file under its name and is refused, which leaves the file whole.
    QTest::newRow("file_and_folder_of_one_name")
        << QByteArray(R"({"/root/ip": [{"name": "x", "type": "dir"}]})") << ByteList{"x"} << one
        << QStringList{QStringLiteral("访问目录 /root/ip 时出错: x: ")} << ByteList{"x"};
    // Each shown name is cut to 80 characters: "../" and 77 times z, then an ellipsis. The count
    // still covers all 30.
    QTest::newRow("long_invalid_names_cut_short")
        << QByteArray(R"({"/root/ip": [{"name": "../)" + QByteArray(3000, 'z') +
                      R"(", "type": "file", "repeat": 30}]})")
        << ByteList{"a.txt"} << one
        << QStringList{QStringLiteral("已跳过 30 个名称无效的项目: ../") +
                       QString(77, QLatin1Char('z')) + QStringLiteral("…, ../")}
        << ByteList{"a.txt"};
}

void TestFileTransfer::hostile_names() {
    QFETCH(QByteArray, listing);
    QFETCH(ByteList, files);
    QFETCH(QString, box);
    QFETCH(QStringList, console);
    QFETCH(ByteList, fetched);
    _write(m_fixture->root() + QStringLiteral("/listing.json"), listing);
    const QByteArray remote_ip = QFile::encodeName(remote(QStringLiteral("/root/ip")));
    QDir().mkpath(remote(QStringLiteral("/root/ip")));
    for (const QByteArray& file : files) {
        // Makes only the first folder of the path, so a row may use at most one folder level. A
        // repeated mkdir for the same folder does no harm.
        if (file.contains('/'))
            ::mkdir((remote_ip + '/' + file.left(file.indexOf('/'))).constData(), 0755);
        // The content holds the file's own path, so a file that arrived under another file's name
        // would be caught.
        _write_raw(remote_ip + '/' + file, "c:" + file);
    }
    // Taken after the setup and compared after the download, this catches anything new beside the
    // local folder, where a name climbing too far would land.
    const QStringList around =
        QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    download();

    QCOMPARE(boxes().size(), 1);
    // arg() is called only for texts with a marker, because Qt prints a warning when there is none
    // to replace.
    QCOMPARE(boxes()[0].text, box.contains("%1") ? box.arg(m_local) : box);
    const QStringList lines = m_console->lines();
    // The loop below indexes console by the same number, so the sizes must be known to match
    // first.
    QCOMPARE(lines.size(), console.size());
    // Only the start is compared, as system error texts differ. The 1000 character limit catches
    // names that are not shortened: thirty names of 3003 characters would go far beyond it.
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(console[i]) && lines[i].size() < 1000, qPrintable(lines[i]));
    const QByteArray local_ip = QFile::encodeName(local(QStringLiteral("/pick/ip")));
    for (const QByteArray& file : fetched) QCOMPARE(_read_raw(local_ip + '/' + file), "c:" + file);
    // Nothing anywhere but in the chosen folder.
    QCOMPARE(_tree(local(QStringLiteral("/outside"))), QStringList());
    QCOMPARE(QDir(m_local).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"outside", "pick"}));
    QCOMPARE(
        QDir(local(QStringLiteral("/pick"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList{"ip"});
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), around);
}

void TestFileTransfer::walk_limits_data() {
    // Each limit met by a small tree with the limit set low; the walk ends
    // there, keeping what it fetched before.
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("held");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("files");
    // /root/ip itself is level 0, so a/b at level 2 is still read and a/b/c is not. That gives
    // f.txt and g.txt at the top, a/f.txt and a/b/f.txt: 4 files.
    QTest::newRow("depth") << QByteArray("{}") << 2 << 1000 << 1000
                           << QStringLiteral("目录层级超过 2 层") << 4;
    // The three files are f.txt and g.txt at the top and a/f.txt, so the limit is met before the
    // file in a/b is fetched.
    QTest::newRow("entries over the whole walk")
        << QByteArray("{}") << 64 << 9 << 1000 << QStringLiteral("目录项总数超过 9 个") << 3;
    // Depth and total are left high here so that the limit on waiting names is met first. The two
    // files are those directly in /root/ip.
    QTest::newRow("names held while going down")
        << QByteArray(R"({"endless": "w", "width": 4, "/root/ip": [{"name": "w", "type": "dir"}]})")
        << 64 << 1000 << 10 << QStringLiteral("待处理的名称超过 10 个或 64 MiB") << 2;
}

void TestFileTransfer::walk_limits() {
    QFETCH(QByteArray, listing);
    QFETCH(int, depth);
    QFETCH(int, entries);
    QFETCH(int, held);
    QFETCH(QString, limit);
    QFETCH(int, files);
    _write(m_fixture->root() + QStringLiteral("/listing.json"), listing);
    // One file at each level: ip, a, a/b, a/b/c, a/b/c/d.
    QString path = remote(QStringLiteral("/root/ip"));
    // Each round writes into the folder reached so far and then steps down. The empty last entry
    // lets d get its file too; the path it builds afterwards is not used.
    for (const char* level : {"a", "b", "c", "d", ""}) {
        _write(path + QStringLiteral("/f.txt"), "f");
        path += '/' + QLatin1String(level);
    }
    _write(remote(QStringLiteral("/root/ip/g.txt")), "g");

    QString error;
    // Goes past the controller, which offers no way to pass limits, and opens its own link on the
    // shared worker's session.
    SftpLink link(m_worker->ssh(), nullptr);
    QVERIFY2(link.open(&error), qPrintable(error));
    const LocalDir dir = LocalDir::open_path(local(QStringLiteral("/pick")), &error);
    QVERIFY2(dir.is_open(), qPrintable(error));
    SftpTransfer::WalkLimits limits;
    // Only these three are lowered; the limits left alone keep their defaults, among them the 64
    // MiB named in the text for held names.
    limits.depth = depth;
    limits.entries = entries;
    limits.held_names = held;
    const SftpTransfer::TreeResult result =
        SftpTransfer(&link, nullptr, limits).download_tree(QStringLiteral("/root/ip"), dir);
    QCOMPARE(result.limit, limit);
    QCOMPARE(result.files, files);
    // Stopping at a limit must be told apart from a folder that does not exist, although both end
    // the walk early.
    QVERIFY(!result.missing);
    QCOMPARE(m_console->lines(), QStringList{QStringLiteral("下载 /root/ip 已中止: ") + limit});
    QCOMPARE(_tree(local(QStringLiteral("/outside"))), QStringList());
}

void TestFileTransfer::local_writes_refuse_names_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("dot dot") << QByteArray("..");
    // The length is given because the text contains a NUL. Without it the array would end there
    // and the row would repeat the plain ".." one.
    QTest::newRow("dot dot with a NUL") << QByteArray("..\0x", 4);
    QTest::newRow("a path") << QByteArray("a/../../b");
    QTest::newRow("backslash") << QByteArray("..\\b");
    QTest::newRow("empty") << QByteArray();
}

void TestFileTransfer::local_writes_refuse_names() {
    // Whoever calls them, the local writes take only a name for one entry.
    QFETCH(QByteArray, name);
    QString error;
    const LocalDir dir = LocalDir::open_path(local(QStringLiteral("/pick")), &error);
    QVERIFY2(dir.is_open(), qPrintable(error));
    QVERIFY(!dir.subdir(name, &error).is_open());
    QVERIFY(!error.isEmpty());
    // Emptied so that the next check proves the download set its own message and does not just see
    // the one from subdir().
    error.clear();
    // There is no link here, so the failure has to come without any server taking part.
    QVERIFY(!SftpTransfer(nullptr).download("/root/ip/a.txt", dir, name, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(_tree(m_local), (QStringList{"outside/", "pick/"}));
}

void TestFileTransfer::local_ip_folder_that_is_a_link_is_refused() {
    _write(remote(QStringLiteral("/root/ip/a.txt")), "a");
    // The link leads to an existing, empty folder. Following it would succeed and put a.txt into
    // outside, which the last check would show.
    QVERIFY(QFile::link(local(QStringLiteral("/outside")), local(QStringLiteral("/pick/ip"))));
    download();
    const QList<Dialogs::Shown> shown = boxes();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].kind, Dialogs::Kind::Warning);
    QCOMPARE(shown[0].title, QStringLiteral("错误"));
    QVERIFY2(shown[0].text.startsWith(QStringLiteral("访问目录失败：ip: ")),
             qPrintable(shown[0].text));
    QCOMPARE(_tree(local(QStringLiteral("/outside"))), QStringList());
}

void TestFileTransfer::worker_output_flows_during_transfer() {
    // The server holds the file's data back until the shell's answer to the
    // transfer has reached us through the worker: the download can only end
    // if the worker kept reading the shell while it ran.
    const QByteArray content = _random_bytes(600000, 4);
    _write(remote(QStringLiteral("/root/ip/gated.bin")), content);
    const QString root = m_fixture->root();
    std::mutex mutex;
    QString seen;
    // With a direct connection the function runs in the thread that emits the signal. It must not
    // wait for this thread, which is busy in download(), and that is also why seen is guarded by a
    // mutex.
    const QMetaObject::Connection connection = QObject::connect(
        m_worker.get(), &SSHThread::output_signal, m_worker.get(),
        [&](const QString& text) {
            std::lock_guard<std::mutex> lock(mutex);
            seen += text;
            // Output can come in pieces, so the search runs over all text collected so far and not
            // over the last piece alone.
            if (seen.contains(QLatin1String("transfer-seen-42"))) {
                QFile gate(root + QStringLiteral("/gate"));
                gate.open(QIODevice::WriteOnly);
            }
        },
        Qt::DirectConnection);
    // The shell waits for gate-opened, which appears when the server reaches the held read, and
    // then prints the marker. The number is written as 6*7 so that the echo of the typed command
    // does not contain transfer-seen-42; only the shell's answer does.
    m_worker->send_command(QStringLiteral("while [ ! -e '%1/gate-opened' ]; do sleep 0.05; done; "
                                          "echo transfer-seen-$((6*7))")
                               .arg(root));

    download();
    // The connected function holds references to mutex and seen, so it has to be cut off before
    // they go out of scope.
    QObject::disconnect(connection);

    QCOMPARE(boxes().size(), 1);
    QCOMPARE(boxes()[0].text, QStringLiteral("成功下载了 1 个文件到 %1/pick/ip").arg(m_local));
    QVERIFY(_read(local(QStringLiteral("/pick/ip/gated.bin"))) == content);
}

void TestFileTransfer::cancel_keeps_complete_files() {
    _write(remote(QStringLiteral("/root/ip/a.txt")), "first\n");
    _write(remote(QStringLiteral("/root/ip/b.txt")), "second\n");
    _write(remote(QStringLiteral("/root/ip/gated.bin")), _random_bytes(300000, 5));
    _write(remote(QStringLiteral("/root/ip/z.txt")), "never reached\n");

    // Once the third file is being read, the user cancels in the progress
    // dialog; then the server lets the read finish.
    const QString root = m_fixture->root();
    bool cancelled = false;
    QTimer watcher;
    // download() blocks this function, but the timer still fires from the event loop that runs
    // while the progress dialog is open, and that is where the click comes from.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        // gate-opened shows that the read of gated.bin has begun, by which time a.txt and b.txt
        // are complete. The flag keeps later ticks from clicking again.
        if (cancelled || !QFile::exists(root + QStringLiteral("/gate-opened"))) return;
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Until the progress dialog is the active window, the tick does nothing and the next one,
        // 20 ms later, tries again.
        if (dialog == nullptr || dialog->objectName() != QLatin1String("progress_dialog")) return;
        auto* button = dialog->findChild<QPushButton*>(QStringLiteral("progress_cancel"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("取消"));
        button->click();
        cancelled = true;
        // Opened only after the click, so the cancel is already known when the data starts to
        // flow. The other way round, the file might complete first and the count would be 3.
        QFile gate(root + QStringLiteral("/gate"));
        gate.open(QIODevice::WriteOnly);
    });
    watcher.start(20);
    download();
    watcher.stop();

    // Without this, a run in which the button was never found could be mistaken for a different
    // failure further down.
    QVERIFY(cancelled);
    QCOMPARE(boxes().size(), 1);
    QCOMPARE(int(boxes()[0].kind), int(Dialogs::Kind::Information));
    QCOMPARE(boxes()[0].title, QStringLiteral("提示"));
    QCOMPARE(boxes()[0].text, QStringLiteral("已取消，已完成 2 个文件"));
    // The files done are kept whole; the one cut short leaves nothing.
    QCOMPARE(_tree(local(QStringLiteral("/pick/ip"))), (QStringList{"a.txt", "b.txt"}));
    QCOMPARE(_read(local(QStringLiteral("/pick/ip/b.txt"))), QByteArray("second\n"));
    QVERIFY(m_console->lines().isEmpty());
}

void TestFileTransfer::session_ends_during_dialog_data() {
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("console_lines");
    // An upload reports the closed connection in its box and prints nothing. A download prints the
    // reason as one console line, and its box only says that the folder is empty or the download
    // failed.
    QTest::newRow("upload") << true << int(Dialogs::Kind::Critical) << QStringLiteral("错误")
                            << QStringLiteral("上传文件时发生错误：连接已关闭") << 0;
    QTest::newRow("download") << false << int(Dialogs::Kind::Warning) << QStringLiteral("提示")
                              << QStringLiteral("/root/ip目录为空或下载失败") << 1;
}

void TestFileTransfer::session_ends_during_dialog() {
    QFETCH(bool, upload);
    QFETCH(int, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, console_lines);
    _write(remote(QStringLiteral("/root/ip/a.txt")), "a");
    std::unique_ptr<SSHThread> worker = start_worker(false);
    QVERIFY(worker);
    m_current = worker.get();
    // The session fails while the dialog is open; the window's reference empties.
    Dialogs::set_show_hook([&](const Dialogs::Shown& shown) {
        // The hook is called for the result box too. Only a chooser may end the session, as this
        // is the moment between the user's click and the start of the transfer.
        if (shown.kind != Dialogs::Kind::OpenFile && shown.kind != Dialogs::Kind::Directory) return;
        // The worker is fully finished before the chooser returns, so the transfer always meets a
        // closed session and not one that is just closing.
        worker->stop();
        worker->wait(20000);
        m_current = nullptr;
    });
    if (upload) {
        _write(local(QStringLiteral("/x.txt")), "x");
        Dialogs::set_next_file_name(local(QStringLiteral("/x.txt")));
        controller().upload_file();
    } else {
        download();
    }
    const QList<Dialogs::Shown> shown = boxes();
    // The expected texts are not the "connect first" warning: the session was there when the
    // action began, and its loss has to come out as a failed transfer.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(int(shown[0].kind), kind);
    QCOMPARE(shown[0].title, title);
    QCOMPARE(shown[0].text, text);
    const QStringList lines = m_console->lines();
    QCOMPARE(lines.size(), console_lines);
    // Only the download row has a line to look at; for the upload the list is empty and must not
    // be indexed.
    if (!upload) QVERIFY(lines[0].startsWith(QStringLiteral("访问目录 /root/ip 时出错: ")));
    QVERIFY(!QFileInfo::exists(remote(QStringLiteral("/root/x.txt"))));
}

QTEST_MAIN(TestFileTransfer)
#include "test_file_transfer.moc"
