/*
 * Runs a catalogue server script as a child process for tests. start() first fills the temporary
 * folder with certificates and signing keys, then launches the script and reads the port it chose
 * from its first output line. From then on the two sides meet in files in that folder:
 * set_control() replaces control.json, and requests() reads back requests.jsonl. url() and
 * config() build on the port, so they are of use only once start() has returned true. A step of
 * start() that fails puts its reason in *error, so that pointer must not be null.
 */
#include "support/catalogue_test_server.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

// Works inside dir, so the bare file names in the arguments land there. Failing to start, running
// past 30 seconds, crashing and a non-zero exit code all count as failure.
bool run_openssl(const QStringList& arguments, const QString& dir, QString* error) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error =
            QStringLiteral("openssl %1 failed: %2")
                .arg(arguments.join(' '), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

// The name is both file stem and part of the subject: "ca" gives ca.key and ca.pem. -nodes leaves
// the key unencrypted, as nobody is there to type a passphrase.
bool make_ca(const QString& name, const QString& dir, QString* error) {
    return run_openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
         "/CN=Korvel Test " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        dir, error);
}

}  // namespace

CatalogueTestServer::~CatalogueTestServer() {
    stop();
}

// The CA has to come before the server's certificate, which is signed with ca.key. The other CA
// signs nothing here.
bool CatalogueTestServer::make_certificates(QString* error) {
    const QString dir = m_dir.path();
    if (!make_ca(QStringLiteral("ca"), dir, error) ||
        !make_ca(QStringLiteral("other_ca"), dir, error))
        return false;
    QFile extensions(dir + "/server.ext");
    if (!extensions.open(QIODevice::WriteOnly)) {
        *error = extensions.errorString();
        return false;
    }
    // Valid for the address only: "localhost" is a wrong host name on purpose.
    extensions.write(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    // Closing flushes the text to disk; openssl is another process and reads the file by name.
    extensions.close();
    // First a new key with a signing request, then the certificate from it; && skips the second
    // step when the first fails. The extensions are added while signing.
    return run_openssl(
               {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
               dir, error) &&
           run_openssl(
               {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
               dir, error);
}

// The private key stays in the file at path; the script prints the public one, which is returned
// without its line end.
bool CatalogueTestServer::make_key_pair(const QString& name, QString* public_key, QString* error) {
    const QString path = m_dir.filePath(name);
    QFile::remove(path);
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(KORVEL_SOURCE_DIR) + "/scripts/catalogue_server.py",
                   "--make-key-pair", path});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("making a signing key failed: %1")
                     .arg(QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    *public_key = QString::fromLatin1(process.readAllStandardOutput().trimmed());
    return true;
}

bool CatalogueTestServer::start(const Options& options, QString* error) {
    // Kept because config() later hands out the same credentials and period the server was started
    // with.
    m_options = options;
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    // Another start() on this object finds the certificates and keys in place and keeps them.
    if (!QFile::exists(ca_file()) && !make_certificates(error)) return false;
    if (m_public_key.isEmpty() &&
        (!make_key_pair(QStringLiteral("signing.key"), &m_public_key, error) ||
         !make_key_pair(QStringLiteral("other_signing.key"), &m_other_public_key, error)))
        return false;

    const QString source = QStringLiteral(KORVEL_SOURCE_DIR);
    // Port 0 lets the system pick a free port, which is why it must be read back below.
    QStringList arguments = {
        source + "/scripts/catalogue_server.py",
        "--cert",
        m_dir.filePath("server.pem"),
        "--key",
        m_dir.filePath("server.key"),
        "--host",
        "127.0.0.1",
        "--port",
        "0",
        "--catalogue",
        options.catalogue_file.isEmpty() ? source + "/scripts/sample_catalogue.txt"
                                         : options.catalogue_file,
        "--user",
        options.user,
        "--password",
        options.password,
        "--secret",
        options.secret,
        "--period",
        QString::number(options.period),
        "--control",
        m_dir.filePath("control.json"),
        "--record",
        m_dir.filePath("requests.jsonl"),
        "--lifetime",
        "300",
        "--watch-stdin",
        "--signing-key",
        m_dir.filePath("signing.key"),
    };
    arguments += options.extra_args;
    // Errors go straight to the test's own error output, leaving standard output for the port
    // line.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_process.waitForStarted(10000)) {
        *error = m_process.errorString();
        return false;
    }
    QByteArray output;
    // The line may arrive in pieces, so they are gathered up to the line break. The 10 seconds
    // apply to each wait.
    while (!output.contains('\n')) {
        if (!m_process.waitForReadyRead(10000)) {
            *error = QStringLiteral("catalogue server did not report its port");
            stop();
            return false;
        }
        output += m_process.readAllStandardOutput();
    }
    const QByteArray line = output.left(output.indexOf('\n')).trimmed();
    bool ok = false;
    // "PORT 40123" gives 40123 from the sixth character on. Without the prefix ok stays false, so
    // a wrong word and a bad number fail alike.
    if (line.startsWith("PORT ")) m_port = static_cast<quint16>(line.mid(5).toUInt(&ok));
    if (!ok) {
        *error = QStringLiteral("unexpected first line: %1").arg(QString::fromUtf8(line));
        stop();
        return false;
    }
    return true;
}

// Does nothing when no server runs, so a test may call it before the destructor does.
void CatalogueTestServer::stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.closeWriteChannel();  // --watch-stdin: the server leaves by itself
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// The path follows the port directly, so it must begin with a slash. It is filled in last, so
// percent escapes in it are not taken for placeholders.
QString CatalogueTestServer::url(const QString& path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QString CatalogueTestServer::ca_file() const {
    return m_dir.filePath("ca.pem");
}
QString CatalogueTestServer::other_ca_file() const {
    return m_dir.filePath("other_ca.pem");
}

Config CatalogueTestServer::config() const {
    Config config = Config::defaults();
    config.catalogue_url = url();
    config.catalogue_user = m_options.user;
    config.catalogue_password = m_options.password;
    config.catalogue_secret = m_options.secret;
    config.catalogue_period = m_options.period;
    config.catalogue_ca_file = ca_file();
    return config;
}

bool CatalogueTestServer::set_control(const QJsonObject& control) {
    // The new content replaces the old file only at commit(), so the server can't read a
    // half-written one.
    QSaveFile file(m_dir.filePath("control.json"));
    if (!file.open(QIODevice::WriteOnly)) return false;
    // A new generation makes every call a change, so the server restarts its sequence.
    QJsonObject stamped = control;
    // Replaces a "generation" the caller may have set. The count starts at 1 and goes on across
    // restarts.
    stamped.insert(QStringLiteral("generation"), ++m_control_generation);
    file.write(QJsonDocument(stamped).toJson(QJsonDocument::Compact));
    return file.commit();
}

QList<QJsonObject> CatalogueTestServer::requests() const {
    QList<QJsonObject> requests;
    QFile file(m_dir.filePath("requests.jsonl"));
    // No file yet means no requests, not an error.
    if (!file.open(QIODevice::ReadOnly)) return requests;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Splitting leaves an empty piece after the last line break, skipped here. A line that is
        // not valid JSON still adds an empty object.
        if (!line.trimmed().isEmpty()) requests.append(QJsonDocument::fromJson(line).object());
    }
    return requests;
}

void CatalogueTestServer::clear_requests() {
    QFile::remove(m_dir.filePath("requests.jsonl"));
}
