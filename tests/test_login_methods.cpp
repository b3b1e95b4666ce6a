// Logging in with a key file, the agent and a server's questions, against the
// asyncssh fixture: every key type, encrypted or not, the refusals and their
// texts, a real ssh-agent, keyboard-interactive with and without a one-time
// code, and a jump host that takes a key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "common/dialogs.h"
#include "common/questions_dialog.h"
#include "common/wipe.h"
#include "session/password_prompt.h"
#include "session/ssh_error_text.h"
#include "session/ssh_session.h"
#include "session/ssh_thread.h"
#include "support/ssh_fixture.h"
#include "support/wait_until.h"

namespace {

const QString kPhrase = QStringLiteral("key-phrase");

struct KeySpec {
    const char* name;
    const char* type;
    bool encrypted;
    bool pem;
};
// Every type in OpenSSH's own format and in PEM, encrypted and not.
const KeySpec kKeys[] = {
    {"ed25519", "ed25519", false, false}, {"ed25519_enc", "ed25519", true, false},
    {"ecdsa_pem", "ecdsa", false, true},  {"ecdsa_enc_pem", "ecdsa", true, true},
    {"ecdsa_enc", "ecdsa", true, false},  {"rsa_pem", "rsa", false, true},
    {"rsa_enc_pem", "rsa", true, true},   {"rsa_enc", "rsa", true, false},
    {"other", "ed25519", false, false},  // a key no server here takes
};

bool run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess process;
    if (!env.isEmpty()) process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A real ssh-agent on a socket in dir, ended with the object.
class Agent {
public:
    explicit Agent(const QString& dir) : m_socket(dir + QStringLiteral("/agent.sock")) {
        m_process.start(QStringLiteral("ssh-agent"),
                        {QStringLiteral("-D"), QStringLiteral("-a"), m_socket});
    }
    ~Agent() {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool wait_ready() {
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(m_socket) && clock.elapsed() < 30000) QTest::qWait(20);
        return QFile::exists(m_socket);
    }
    bool add(const QString& key) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SSH_AUTH_SOCK"), m_socket);
        return run(QStringLiteral("ssh-add"), {QStringLiteral("-q"), key}, env);
    }
    QString socket() const { return m_socket; }

private:
    QString m_socket;
    QProcess m_process;
};

}  // namespace

class TestLoginMethods : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void key_file_logs_in_data();
    void key_file_logs_in();
    void key_file_refused_data();
    void key_file_refused();
    void methods_named_when_none_fits_data();
    void methods_named_when_none_fits();
    void agent_login_data();
    void agent_login();
    void password_prompt_rule_data();
    void password_prompt_rule();
    void keyboard_interactive_data();
    void keyboard_interactive();
    void jump_host_takes_a_key();
    void jump_host_questions_name_the_jump_host();
    void questions_dialog_shows_plain_text();
    void questions_dialog_fits_the_screen();
    void questions_dialog_cuts_long_prompts();
    void wiping_leaves_other_copies_whole();
    void library_errors_said_in_chinese_data();
    void library_errors_said_in_chinese();
    void wrong_password_said_in_chinese();

private:
    QString key(const QString& name) const { return m_keys.filePath(name); }
    QString known_hosts() const { return m_dir->filePath(QStringLiteral("known_hosts")); }
    SshCredentials key_login(const QString& name, const QString& phrase) const;
    // Connects and logs in; the error when that fails.
    bool login(int port, const SshCredentials& credentials, QString* error);
    // A worker whose questions are answered through the dialog seam, as the
    // window answers them, and whose errors go to m_errors; started.
    std::unique_ptr<SSHThread> start(SSHThread* made);

    QTemporaryDir m_keys;
    std::unique_ptr<SshFixture> m_key_server;  // takes every key but "other", no password
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_agent_socket;
    QStringList m_errors;
};

void TestLoginMethods::initTestCase() {
    Dialogs::set_test_mode(true);
    QVERIFY(m_keys.isValid());
    QStringList accepted;
    for (const KeySpec& spec : kKeys) {
        QStringList args{"-q",           "-t",   spec.type,
                         "-C",           "test", "-f",
                         key(spec.name), "-N",   spec.encrypted ? kPhrase : QString()};
        if (spec.pem)
            args << "-m"
                 << "PEM";
        QVERIFY2(run(QStringLiteral("ssh-keygen"), args), spec.name);
        if (QLatin1String(spec.name) != QLatin1String("other")) accepted << key(spec.name) + ".pub";
    }
    SshFixture::Options options;
    options.client_keys = accepted;
    options.no_password = true;
    options.lifetime_seconds = 1200;
    m_key_server = std::make_unique<SshFixture>(m_keys.filePath("server"), options);
    QVERIFY2(m_key_server->started(), qPrintable(m_key_server->start_error()));
    m_agent_socket = qgetenv("SSH_AUTH_SOCK");
}

void TestLoginMethods::init() {
    m_errors.clear();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestLoginMethods::cleanup() {
    Dialogs::reset();
    qputenv("SSH_AUTH_SOCK", m_agent_socket);
    m_dir.reset();
}

SshCredentials TestLoginMethods::key_login(const QString& name, const QString& phrase) const {
    SshCredentials credentials;
    credentials.method = AuthMethod::key_file;
    credentials.key_file = key(name);
    credentials.secret = phrase;
    return credentials;
}

bool TestLoginMethods::login(int port, const SshCredentials& credentials, QString* error) {
    SshOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = port;
    options.username = QString::fromLatin1(SshFixture::kUser);
    options.known_hosts_path = known_hosts();
    options.timeout_seconds = 30;
    const auto session = SshSession::create(options, error);
    return session && session->connect(error) && session->authenticate(credentials, error);
}

std::unique_ptr<SSHThread> TestLoginMethods::start(SSHThread* made) {
    std::unique_ptr<SSHThread> owned(made);
    connect(made, &SSHThread::error_signal, this,
            [this](const QString& text) { m_errors << text; });
    connect(made, &SSHThread::kbdint_signal, this,
            [](const std::shared_ptr<KbdintRequest>& request) {
                const KbdintQuestions& asked = request->questions();
                QList<QuestionsDialog::Question> questions;
                for (const KbdintPrompt& prompt : asked.prompts)
                    questions.append({prompt.text, !prompt.echo});
                request->answer(Dialogs::questions(
                    nullptr, QuestionsDialog::asker_text(asked.user, asked.host, asked.jump_host),
                    asked.name, asked.instruction, questions));
            });
    made->start();
    return owned;
}

void TestLoginMethods::key_file_logs_in_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("phrase");
    for (const KeySpec& spec : kKeys) {
        if (QLatin1String(spec.name) == QLatin1String("other")) continue;
        QTest::newRow(spec.name) << spec.name << (spec.encrypted ? kPhrase : QString());
    }
    // A passphrase given for a key that has none does no harm.
    QTest::newRow("ed25519_needless_phrase") << "ed25519"
                                             << "unused";
}

void TestLoginMethods::key_file_logs_in() {
    QFETCH(QString, name);
    QFETCH(QString, phrase);
    const int before = m_key_server->records().filter("publickey korvel ok").size();
    QString error;
    QVERIFY2(login(m_key_server->port(), key_login(name, phrase), &error), qPrintable(error));
    QVERIFY(m_key_server->records().filter("publickey korvel ok").size() > before);
}

void TestLoginMethods::key_file_refused_data() {
    QTest::addColumn<QString>("file");  // a name in the keys folder, or an absolute path
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QString>("error");  // %1: the file as given
    QTest::addColumn<bool>("offered");   // whether the key reached the server
    QTest::newRow("wrong_phrase_openssh") << "ed25519_enc"
                                          << "wrong-phrase"
                                          << "密钥文件 %1 的密码短语错误" << false;
    QTest::newRow("wrong_phrase_pem") << "rsa_enc_pem"
                                      << "wrong-phrase"
                                      << "密钥文件 %1 的密码短语错误" << false;
    QTest::newRow("no_phrase_for_encrypted") << "ecdsa_enc"
                                             << ""
                                             << "密钥文件 %1 已加密，请填写它的密码短语" << false;
    QTest::newRow("readable_by_others") << "open_0644"
                                        << ""
                                        << "密钥文件 %1 的权限为 0644，其他用户也可以访问，"
                                           "已拒绝使用；请执行 chmod 600 %1"
                                        << false;
    QTest::newRow("missing") << "missing"
                             << ""
                             << "无法读取密钥文件 %1: No such file or directory" << false;
    QTest::newRow("public_key_given") << "ed25519.pub"
                                      << ""
                                      << "文件 %1 不是私钥文件" << false;
    QTest::newRow("damaged_key") << "damaged"
                                 << ""
                                 << "文件 %1 不是可用的私钥（格式无法识别或不受支持）" << false;
    // What the path names is never waited on: a FIFO (nobody writing), a
    // device that never ends, a folder, a file far larger than any key.
    QTest::newRow("fifo") << "fifo"
                          << ""
                          << "无法读取密钥文件 %1: 不是普通文件" << false;
    QTest::newRow("endless_device") << "/dev/zero"
                                    << ""
                                    << "无法读取密钥文件 %1: 不是普通文件" << false;
    QTest::newRow("folder") << "folder"
                            << ""
                            << "无法读取密钥文件 %1: 不是普通文件" << false;
    QTest::newRow("larger_than_a_mebibyte")
        << "huge"
        << ""
        << "无法读取密钥文件 %1: 文件过大（超过 1 MB）" << false;
    QTest::newRow("key_the_server_refuses") << "other"
                                            << ""
                                            << "服务器不接受密钥文件 %1 中的密钥" << true;
}

void TestLoginMethods::key_file_refused() {
    QFETCH(QString, file);
    QFETCH(QString, phrase);
    QFETCH(QString, error);
    QFETCH(bool, offered);
    const QString path = file.startsWith('/') ? file : m_dir->filePath(file);
    if (file == "open_0644") {
        QVERIFY(QFile::copy(key("ed25519"), path));
        QVERIFY(QFile::setPermissions(
            path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    } else if (file == "damaged") {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(
            "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n"
            "-----END OPENSSH PRIVATE KEY-----\n");
        out.close();
        QVERIFY(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    } else if (file == "fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (file == "folder") {
        QVERIFY(QDir().mkdir(path));
        QVERIFY(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    } else if (file == "huge") {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(out.resize(2 * 1024 * 1024));
        out.close();
        QVERIFY(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    } else if (file != "missing" && !file.startsWith('/')) {
        QVERIFY(QFile::copy(key(file), path));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    }
    SshCredentials credentials;
    credentials.method = AuthMethod::key_file;
    credentials.key_file = path;
    credentials.secret = phrase;
    const int before = m_key_server->records().filter("publickey").size();
    // Should the FIFO's open wait for a writer after all, one comes after 10 s
    // and the row fails on its time instead of hanging.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        if (file != "fifo") return;
        QElapsedTimer waited;
        waited.start();
        while (!done.load() && waited.elapsed() < 10000) QThread::msleep(20);
        if (done.load()) return;
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    QElapsedTimer clock;
    clock.start();
    QString message;
    const bool logged_in = login(m_key_server->port(), credentials, &message);
    const qint64 elapsed_ms = clock.elapsed();
    done.store(true);
    writer.join();
    QVERIFY(!logged_in);
    QCOMPARE(message, error.arg(path));
    QVERIFY2(elapsed_ms < 10000, qPrintable(QString::number(elapsed_ms)));
    QVERIFY(!message.contains(QLatin1String("phrase")) || phrase.isEmpty() ||
            !message.contains(phrase));
    QCOMPARE(m_key_server->records().filter("publickey").size() > before, offered);
}

void TestLoginMethods::methods_named_when_none_fits_data() {
    QTest::addColumn<bool>("key_server");  // else a password-only server
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("error");
    QTest::newRow("password_on_key_only_server")
        << true << int(AuthMethod::password) << "服务器不接受密码登录，它提供的认证方式: publickey";
    QTest::newRow("key_on_password_server")
        << false << int(AuthMethod::key_file) << "服务器不接受密钥登录，它提供的认证方式: password";
    QTest::newRow("agent_on_password_server")
        << false << int(AuthMethod::agent) << "服务器不接受SSH代理登录，它提供的认证方式: password";
}

void TestLoginMethods::methods_named_when_none_fits() {
    QFETCH(bool, key_server);
    QFETCH(int, method);
    QFETCH(QString, error);
    std::unique_ptr<SshFixture> own;
    if (!key_server) {
        own = std::make_unique<SshFixture>(m_dir->filePath("server"));
        QVERIFY2(own->started(), qPrintable(own->start_error()));
    }
    SshCredentials credentials = key_login("ed25519", QString());
    credentials.method = AuthMethod(method);
    credentials.secret = QString::fromLatin1(SshFixture::kPassword);
    QString message;
    QVERIFY(!login(key_server ? m_key_server->port() : own->port(), credentials, &message));
    QCOMPARE(message, error);
}

void TestLoginMethods::agent_login_data() {
    QTest::addColumn<QString>("agent");  // "run" (with the keys below), "gone", "unset"
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("error");  // empty: logged in
    QTest::newRow("holds_a_key_the_server_takes") << "run" << QStringList{"other", "rsa_pem"} << "";
    QTest::newRow("holds_only_other_keys")
        << "run" << QStringList{"other"} << "SSH代理中的 1 个密钥都不被服务器接受";
    QTest::newRow("holds_no_key") << "run" << QStringList()
                                  << "SSH代理中没有密钥（可用 ssh-add 添加）";
    QTest::newRow("not_running") << "gone" << QStringList() << "SSH代理未运行: 无法连接到 %1";
    QTest::newRow("no_socket_named")
        << "unset" << QStringList() << "SSH代理未运行（环境变量 SSH_AUTH_SOCK 未设置）";
}

void TestLoginMethods::agent_login() {
    QFETCH(QString, agent);
    QFETCH(QStringList, keys);
    QFETCH(QString, error);
    std::unique_ptr<Agent> running;
    if (agent == "run") {
        running = std::make_unique<Agent>(m_dir->path());
        QVERIFY(running->wait_ready());
        for (const QString& name : keys) QVERIFY(running->add(key(name)));
        qputenv("SSH_AUTH_SOCK", running->socket().toLocal8Bit());
    } else if (agent == "gone") {
        qputenv("SSH_AUTH_SOCK", m_dir->filePath("no-agent.sock").toLocal8Bit());
    } else {
        qunsetenv("SSH_AUTH_SOCK");
    }
    SshCredentials credentials;
    credentials.method = AuthMethod::agent;
    QString message;
    const bool ok = login(m_key_server->port(), credentials, &message);
    if (error.isEmpty()) {
        QVERIFY2(ok, qPrintable(message));
        return;
    }
    QVERIFY(!ok);
    if (agent == "gone")
        QVERIFY2(message.startsWith(error.arg(m_dir->filePath("no-agent.sock"))),
                 qPrintable(message));
    else
        QCOMPARE(message, error);
}

void TestLoginMethods::password_prompt_rule_data() {
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<bool>("password");
    QTest::newRow("pam") << "Password: " << true;
    QTest::newRow("pam_with_user_and_host") << "(korvel@127.0.0.1) Password: " << true;
    QTest::newRow("upper_case") << "PASSWORD:" << true;
    QTest::newRow("chinese") << "密码：" << true;
    QTest::newRow("chinese_with_user") << "korvel 的密码：" << true;
    QTest::newRow("one_time_code_naming_the_password")
        << "One-time code from your authenticator app (not your password):" << false;
    QTest::newRow("verification_code") << "Verification code: " << false;
    QTest::newRow("password_or_otp") << "Password or OTP: " << false;
    QTest::newRow("token_password") << "Token password: " << false;
    QTest::newRow("one_time_password") << "One-time password: " << false;
    QTest::newRow("chinese_verification_code") << "请输入验证码（不是密码）：" << false;
    QTest::newRow("chinese_dynamic_password") << "动态密码：" << false;
    QTest::newRow("passphrase") << "Enter passphrase for key: " << false;
    QTest::newRow("user_name") << "Username: " << false;
    QTest::newRow("empty") << "" << false;
}

void TestLoginMethods::password_prompt_rule() {
    QFETCH(QString, prompt);
    QFETCH(bool, password);
    QCOMPARE(is_password_prompt(prompt), password);
}

void TestLoginMethods::keyboard_interactive_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("stored");       // the stored password
    QTest::addColumn<QStringList>("answers");  // empty: the dialog is cancelled
    QTest::addColumn<QString>("error");        // empty: the shell opens
    QTest::addColumn<QString>("asked");        // the dialog's prompts; empty: not shown
    // The keyboard-interactive lines of the server's record, in order: what
    // reached the server.
    QTest::addColumn<QStringList>("received");
    const QString password = QString::fromLatin1(SshFixture::kPassword);
    const QString code =
        QStringLiteral("Two-step check\nEnter the code from your <b>app</b>.\nVerification code: ");
    const QString denied = QStringLiteral(
        "回答错误或服务器拒绝了键盘交互登录（Access denied for 'keyboard interactive'. "
        "Authentication that can continue: keyboard-interactive）");
    QTest::newRow("password_prompt_answered_with_password")
        << "password" << password << QStringList() << ""
        << "" << QStringList{"kbdint password ok"};
    QTest::newRow("one_time_code_from_the_dialog")
        << "otp" << password << QStringList{SshFixture::kOtp} << "" << code
        << QStringList{"kbdint password ok", "kbdint otp ok"};
    QTest::newRow("one_time_code_declined") << "otp" << password << QStringList() << "已取消登录"
                                            << code << QStringList{"kbdint password ok"};
    QTest::newRow("wrong_one_time_code")
        << "otp" << password << QStringList{"000000"} << denied << code
        << QStringList{"kbdint password ok", "kbdint otp denied"};
    // A single hidden question that is not the password is the user's, even
    // when it mentions the password.
    const QString one_time =
        QStringLiteral("One-time code from your authenticator app (not your password):");
    QTest::newRow("code_prompt_goes_to_the_dialog")
        << "code" << password << QStringList{SshFixture::kOtp} << "" << one_time
        << QStringList{"kbdint code ok"};
    QTest::newRow("code_prompt_declined")
        << "code" << password << QStringList() << "已取消登录" << one_time << QStringList();
    // A refused stored password is not sent again: the user is asked.
    QTest::newRow("refused_password_asked_of_the_user")
        << "retry"
        << "stale-pass" << QStringList{password} << ""
        << "Password: " << QStringList{"kbdint password denied", "kbdint password ok"};
    QTest::newRow("refused_password_then_declined")
        << "retry"
        << "stale-pass" << QStringList() << "已取消登录"
        << "Password: " << QStringList{"kbdint password denied"};
}

void TestLoginMethods::keyboard_interactive() {
    QFETCH(QString, mode);
    QFETCH(QString, stored);
    QFETCH(QStringList, answers);
    QFETCH(QString, error);
    QFETCH(QString, asked);
    QFETCH(QStringList, received);
    SshFixture::Options options;
    options.no_password = true;
    options.kbdint = mode;
    SshFixture fixture(m_dir->filePath("server"), options);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    if (!answers.isEmpty()) Dialogs::set_next_answers(answers);

    auto thread = start(new SSHThread(QStringLiteral("127.0.0.1"), fixture.port(),
                                      QString::fromLatin1(SshFixture::kUser), stored, nullptr,
                                      known_hosts()));
    if (error.isEmpty()) {
        WAIT_VERIFY2(thread->has_channel(), qPrintable(m_errors.join("; ")), 30000);
        // Logged in: the worker keeps no password for the rest of the session.
        QVERIFY(!thread->holds_secrets());
    } else {
        WAIT_COMPARE(m_errors, QStringList{error}, 30000);
    }
    QCOMPARE(fixture.records().filter(QStringLiteral("kbdint ")), received);
    // Only what is not the stored password's to answer was asked, with the
    // server's own words, naming who asks.
    QCOMPARE(Dialogs::shown().size(), asked.isEmpty() ? 0 : 1);
    if (!asked.isEmpty()) {
        QCOMPARE(int(Dialogs::shown().at(0).kind), int(Dialogs::Kind::Questions));
        QCOMPARE(Dialogs::shown().at(0).title, QStringLiteral("服务器验证"));
        QCOMPARE(Dialogs::shown().at(0).text,
                 QStringLiteral("服务器 korvel@127.0.0.1 要求验证\n") + asked);
    }
    thread->stop();
    QVERIFY(thread->wait(20000));
}

void TestLoginMethods::jump_host_takes_a_key() {
    // The jump host takes only the key; behind it the target asks for the
    // password and a one-time code.
    SshFixture::Options target_options;
    target_options.no_password = true;
    target_options.kbdint = QStringLiteral("otp");
    SshFixture target(m_dir->filePath("target"), target_options);
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    Dialogs::set_next_answers({SshFixture::kOtp});

    JumpHost jump;
    jump.host = QStringLiteral("127.0.0.1");
    jump.port = m_key_server->port();
    jump.username = QString::fromLatin1(SshFixture::kUser);
    jump.auth = AuthMethod::key_file;
    jump.key_file = key("ecdsa_enc");
    jump.password = kPhrase;
    const int before = m_key_server->records().filter("publickey korvel ok").size();
    auto thread = start(new SSHThread(
        QStringLiteral("127.0.0.1"), target.port(), QString::fromLatin1(SshFixture::kUser),
        QString::fromLatin1(SshFixture::kPassword), jump, known_hosts()));
    WAIT_VERIFY2(thread->has_channel(), qPrintable(m_errors.join("; ")), 30000);
    // Neither the passphrase nor the target's password stays with the worker.
    QVERIFY(!thread->holds_secrets());
    QVERIFY(m_key_server->records().filter("publickey korvel ok").size() > before);
    QCOMPARE(m_key_server->records()
                 .filter(QStringLiteral("forward 127.0.0.1 %1 allowed").arg(target.port()))
                 .size(),
             1);  // the one forwarding channel, which carries the session
    QCOMPARE(target.records().filter("kbdint otp ok").size(), 1);
    QCOMPARE(Dialogs::shown().size(), 1);
    thread->stop();
    QVERIFY(thread->wait(20000));
    QVERIFY(m_errors.isEmpty());
}

void TestLoginMethods::jump_host_questions_name_the_jump_host() {
    // The jump host asks a one-time code; the target behind it takes the
    // password.
    SshFixture::Options jump_options;
    jump_options.no_password = true;
    jump_options.kbdint = QStringLiteral("code");
    SshFixture jump_server(m_dir->filePath("jump"), jump_options);
    QVERIFY2(jump_server.started(), qPrintable(jump_server.start_error()));
    SshFixture target(m_dir->filePath("target"));
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    Dialogs::set_next_answers({SshFixture::kOtp});

    JumpHost jump;
    jump.host = QStringLiteral("127.0.0.1");
    jump.port = jump_server.port();
    jump.username = QString::fromLatin1(SshFixture::kUser);
    jump.password = QString::fromLatin1(SshFixture::kPassword);
    auto thread = start(new SSHThread(
        QStringLiteral("127.0.0.1"), target.port(), QString::fromLatin1(SshFixture::kUser),
        QString::fromLatin1(SshFixture::kPassword), jump, known_hosts()));
    WAIT_VERIFY2(thread->has_channel(), qPrintable(m_errors.join("; ")), 30000);
    QCOMPARE(jump_server.records().filter(QStringLiteral("kbdint ")),
             QStringList{"kbdint code ok"});
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().at(0).text,
             QStringLiteral("代理服务器 korvel@127.0.0.1 要求验证\n"
                            "One-time code from your authenticator app (not your password):"));
    QVERIFY(!thread->holds_secrets());
    thread->stop();
    QVERIFY(thread->wait(20000));
}

void TestLoginMethods::questions_dialog_shows_plain_text() {
    QuestionsDialog dialog(
        QuestionsDialog::asker_text(QStringLiteral("<i>korvel</i>"), QStringLiteral("127.0.0.1"),
                                    false),
        QStringLiteral("<b>name</b>"), QStringLiteral("<i>instruction</i>"),
        {{QStringLiteral("<u>Code:</u>"), true}, {QStringLiteral("User:"), false}});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("服务器验证"));
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        texts << label->text();
    }
    QCOMPARE(texts, QStringList({"服务器 <i>korvel</i>@127.0.0.1 要求验证", "<b>name</b>",
                                 "<i>instruction</i>", "<u>Code:</u>", "User:"}));
    QCOMPARE(dialog.fields().size(), 2);
    QCOMPARE(dialog.fields().at(0)->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.fields().at(1)->echoMode(), QLineEdit::Normal);
    dialog.fields().at(0)->setText("123456");
    dialog.fields().at(1)->setText("me");
    QCOMPARE(dialog.answers(), QStringList({"123456", "me"}));
    QCOMPARE(QuestionsDialog::asker_text("korvel", "10.0.0.1", true),
             QStringLiteral("代理服务器 korvel@10.0.0.1 要求验证"));
}

void TestLoginMethods::questions_dialog_fits_the_screen() {
    // As many prompts as a server may send in one round.
    QList<QuestionsDialog::Question> questions;
    for (int i = 0; i < 256; ++i) questions.append({QStringLiteral("Question %1:").arg(i), true});
    QuestionsDialog dialog(QuestionsDialog::asker_text("korvel", "127.0.0.1", false),
                           QStringLiteral("Many questions"), QString(), questions);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QRect room = dialog.screen()->availableGeometry();
    QVERIFY2(dialog.frameGeometry().height() <= room.height(),
             qPrintable(QString::number(dialog.frameGeometry().height())));
    QVERIFY(dialog.frameGeometry().width() <= room.width());
    // Who asks, 确定 and 取消 are in view; the prompts scroll.
    const auto in_view = [&dialog](QWidget* widget) {
        return widget->isVisible() &&
               dialog.rect().contains(QRect(widget->mapTo(&dialog, QPoint(0, 0)), widget->size()));
    };
    int buttons = 0;
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        QVERIFY2(in_view(button), qPrintable(button->text()));
        ++buttons;
    }
    QCOMPARE(buttons, 2);
    QVERIFY(in_view(dialog.findChild<QLabel*>(QStringLiteral("asker_label"))));
    auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("questions_area"));
    QVERIFY(area != nullptr);
    QVERIFY(area->verticalScrollBar()->maximum() > 0);
    QCOMPARE(dialog.fields().size(), 256);
}

void TestLoginMethods::questions_dialog_cuts_long_prompts() {
    const QString long_prompt = QStringLiteral("<b>Answer</b> ") + QString(5000, QLatin1Char('x')) +
                                QStringLiteral(" end:");
    const QString emoji = QString(QuestionsDialog::kMaxPromptShown - 2, QLatin1Char('y')) +
                          QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
    QuestionsDialog dialog(QStringLiteral("服务器 korvel@127.0.0.1 要求验证"), QString(), QString(),
                           {{long_prompt, true}, {QStringLiteral("Short:"), false}, {emoji, true}});
    const QList<QLabel*> prompts = dialog.findChildren<QLabel*>(QStringLiteral("prompt_label"));
    QCOMPARE(prompts.size(), 3);
    // Cut to the limit, the whole text in the tool tip, shown literally.
    const QString shown = prompts.at(0)->text();
    QCOMPARE(shown.size(), QuestionsDialog::kMaxPromptShown);
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QVERIFY(long_prompt.startsWith(shown.chopped(1)));
    QTextDocument tip;
    tip.setHtml(prompts.at(0)->toolTip());
    QCOMPARE(tip.toPlainText(), long_prompt);
    // A short prompt is whole and has no tool tip.
    QCOMPARE(prompts.at(1)->text(), QStringLiteral("Short:"));
    QVERIFY(prompts.at(1)->toolTip().isEmpty());
    // A cut never splits a character outside the BMP.
    const QString cut = prompts.at(2)->text();
    QVERIFY(cut.size() <= QuestionsDialog::kMaxPromptShown);
    QVERIFY(!cut.at(cut.size() - 2).isHighSurrogate());
    QVERIFY(cut.endsWith(QChar(0x2026)));
}

void TestLoginMethods::wiping_leaves_other_copies_whole() {
    // A copy that shares its data with another is only let go of: wiping the
    // worker's copy must not change the window's.
    const QString kept = QStringLiteral("shared-secret").toUpper();
    QString copy = kept;
    wipe(copy);
    QVERIFY(copy.isEmpty());
    QCOMPARE(kept, QStringLiteral("SHARED-SECRET"));
    QByteArray bytes = kept.toUtf8();
    const QByteArray bytes_kept = bytes;
    wipe(bytes);
    QVERIFY(bytes.isEmpty());
    QCOMPARE(bytes_kept, QByteArray("SHARED-SECRET"));
    // Text in read-only memory is let go of, never written to.
    QString literal = QStringLiteral("literal");
    wipe(literal);
    QVERIFY(literal.isEmpty());
    QByteArray raw_literal = QByteArrayLiteral("literal");
    wipe(raw_literal);
    QVERIFY(raw_literal.isEmpty());
    QStringList list{kept, QStringLiteral("x").repeated(3)};
    wipe(list);
    QVERIFY(list.isEmpty());
    QCOMPARE(kept, QStringLiteral("SHARED-SECRET"));
}

void TestLoginMethods::library_errors_said_in_chinese_data() {
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("shown");
    const QString password =
        QStringLiteral("Access denied for 'password'. Authentication that can continue: password");
    QTest::newRow("wrong password")
        << password << QStringLiteral("密码错误或服务器拒绝了密码登录（%1）").arg(password);
    const QString kbdint = QStringLiteral(
        "Access denied for 'keyboard interactive'. Authentication that can continue: "
        "keyboard-interactive");
    QTest::newRow("wrong answer")
        << kbdint << QStringLiteral("回答错误或服务器拒绝了键盘交互登录（%1）").arg(kbdint);
    QTest::newRow("time-out") << "Timeout connecting to 192.0.2.1"
                              << "连接服务器超时（Timeout connecting to 192.0.2.1）";
    QTest::newRow("reset") << "Socket error: Connection reset by peer"
                           << "连接被服务器重置（Socket error: Connection reset by peer）";
    QTest::newRow("server's goodbye, its text kept")
        << "Received SSH_MSG_DISCONNECT: 2:Too many <b>tries</b>"
        << "服务器断开了连接（Received SSH_MSG_DISCONNECT: 2:Too many <b>tries</b>）";
    QTest::newRow("no common cipher")
        << "kex error : no match for method encryption client->server: server [aes128-cbc], "
           "client [aes256-gcm@openssh.com]"
        << "与服务器没有共同支持的加密算法（kex error : no match for method encryption "
           "client->server: server [aes128-cbc], client [aes256-gcm@openssh.com]）";
    QTest::newRow("other text as it is") << "Could not read banner"
                                         << "Could not read banner";
    QTest::newRow("only at the start") << "Banner: Access denied for 'password'"
                                       << "Banner: Access denied for 'password'";
}

void TestLoginMethods::library_errors_said_in_chinese() {
    QFETCH(QString, library);
    QFETCH(QString, shown);
    QCOMPARE(worded_ssh_error(library), shown);
}

void TestLoginMethods::wrong_password_said_in_chinese() {
    // A server that takes passwords, given a wrong one.
    SshFixture server(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(server.started(), qPrintable(server.start_error()));
    SshCredentials credentials;
    credentials.secret = QStringLiteral("wrong");
    QString error;
    QVERIFY(!login(server.port(), credentials, &error));
    QCOMPARE(error, QStringLiteral("密码错误或服务器拒绝了密码登录（Access denied for 'password'. "
                                   "Authentication that can continue: password）"));
}

QTEST_MAIN(TestLoginMethods)
#include "test_login_methods.moc"
