/*
 * Logs in to an FTP server and moves single files over one libcurl handle, whose open connection
 * serves the following transfers. Each transfer first aims the handle with prepare, then sets its
 * own options and runs perform. Options persist on the handle, so a transfer puts back what it
 * changed before returning. While perform runs, libcurl calls report_progress, which can stop the
 * transfer and leaves a flag from which perform picks the error text. Without a successful login
 * there is no handle and transfers are refused.
 */
#include "settings/ftp_client.h"

#include <QFile>
#include <QUrl>
#include <algorithm>

#include "common/curl_easy.h"
#include "common/private_files.h"
#include "common/transfer_progress.h"

namespace {
// Returning 0 means end of file to libcurl, so a read error must be reported as an abort or a
// truncated upload would pass for a finished one.
size_t read_from_file(char* buffer, size_t size, size_t count, void* user) {
    auto* file = static_cast<QFile*>(user);
    const qint64 read = file->read(buffer, static_cast<qint64>(size * count));
    return read < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(read);
}

// What the write callback needs for one download. A negative max_bytes means no limit; too_large
// tells the caller why the transfer was dropped.
struct Download {
    QFile* file = nullptr;
    qint64 received = 0;
    qint64 max_bytes = -1;
    bool* too_large = nullptr;
};

// Counts a block before writing it, so the file never grows past the limit: with a limit of 100
// and 90 bytes received, a block of 20 makes 110 and none of it is written. This also covers
// servers that announce no size or a wrong one.
size_t write_to_file(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const qint64 length = static_cast<qint64>(size * count);
    download->received += length;
    // Returning short makes libcurl drop the transfer at once.
    if (download->max_bytes >= 0 && download->received > download->max_bytes) {
        *download->too_large = true;
        return 0;
    }
    return download->file->write(data, length) == length ? size * count : 0;
}

// Whole units, rounded down: 33554432 bytes read as 32 MB.
QString too_large_text(qint64 max_bytes) {
    return QStringLiteral("文件过大（超过 %1 MB）").arg(max_bytes / (1024 * 1024));
}
// Without a write callback libcurl would print received data to standard output. Returning the
// full length reports it as consumed.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}
}  // namespace

FtpClient::FtpClient(const QString& host, int port, const QString& username,
                     const QString& password, const FtpSecurity& security)
    : m_host(host),
      m_port(port),
      m_username(username),
      m_password(password),
      m_security(security) {}

FtpClient::~FtpClient() {
    quit();
}

// Points the handle at ftp://host:port/<name>. The address is built by QUrl so
// that the host text cannot change its other parts.
bool FtpClient::prepare(const QString& remote_name, QString* error) {
    // The handle is missing before login, after quit and after a failed login.
    if (!m_curl || !m_curl->valid()) {
        *error = QStringLiteral("未登录FTP服务器");
        return false;
    }
    QUrl url;
    url.setScheme(QStringLiteral("ftp"));
    url.setHost(m_host, QUrl::StrictMode);
    url.setPort(m_port);
    url.setPath(QLatin1Char('/') + remote_name);
    if (m_host.isEmpty() || !url.isValid()) {
        *error = QStringLiteral("无效的FTP服务器地址: %1").arg(m_host);
        return false;
    }
    CURL* handle = m_curl->get();
    // libcurl copies string options, so the temporary byte array may go away after this statement.
    curl_easy_setopt(handle, CURLOPT_URL, url.toEncoded().constData());
    // An empty name, used by login, asks for no transfer. The option is set both ways because the
    // handle still holds the login's value when the first file follows.
    curl_easy_setopt(handle, CURLOPT_NOBODY, remote_name.isEmpty() ? 1L : 0L);
    return true;
}

// Starts by dropping an earlier session, and each failure leaves no handle behind, so a
// half-configured one cannot be used by store or retrieve.
bool FtpClient::login(QString* error) {
    quit();
    if (m_port < 1 || m_port > 65535) {
        *error = QStringLiteral("端口号无效: %1").arg(m_port);
        return false;
    }
    m_curl = std::make_unique<CurlEasy>();
    if (!m_curl->valid()) {
        *error = QStringLiteral("libcurl 初始化失败");
        m_curl.reset();
        return false;
    }
    CURL* handle = m_curl->get();
    // Nothing is sent unless libcurl took every option the session's safety rests on.
    const QByteArray ca_file = QFile::encodeName(m_security.ca_file);
    // The chain stops at the first option refused, with its error set. CURLUSESSL_ALL makes the
    // transfer fail when the server offers no TLS instead of going on in plain text; the two
    // verify options check the certificate chain and the host name. An empty CA path leaves
    // libcurl's default store in use.
    const bool secured =
        CurlEasy::require(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "ftp"),
                          "CURLOPT_PROTOCOLS_STR", error) &&
        (!m_security.tls ||
         (CurlEasy::require(
              curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)),
              "CURLOPT_USE_SSL", error) &&
          CurlEasy::require(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L),
                            "CURLOPT_SSL_VERIFYPEER", error) &&
          CurlEasy::require(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L),
                            "CURLOPT_SSL_VERIFYHOST", error) &&
          (ca_file.isEmpty() ||
           CurlEasy::require(curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.constData()),
                             "CURLOPT_CAINFO", error))));
    if (!secured) {
        m_curl.reset();
        return false;
    }
    // NOCWD: file names go to STOR/RETR as they are, relative to the login directory.
    curl_easy_setopt(handle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(handle, CURLOPT_USERNAME, m_username.toUtf8().constData());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, m_password.toUtf8().constData());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    // Never CURLOPT_TIMEOUT: only the waits are bounded. The connect time-out
    // covers the login too; the answer to each later command has its own.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connect_ms));
    // libcurl takes whole seconds here, so the value is rounded up: 1500 ms gives 2499 / 1000 = 2.
    // The minimum of 1 keeps out 0, which would not mean a short wait.
    curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(std::max(1, (m_timeouts.response_ms + 999) / 1000)));
    // Called about once a second whatever the transfer is doing: progress,
    // the cancel and the no-data watchdog.
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, report_progress);
    // The handle keeps this pointer, so the client must stay at the same address while logged in.
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    // Progress callbacks are off by default; without this line neither cancelling nor the idle
    // limit would work.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    // Without a file name libcurl connects, logs in and transfers nothing; the
    // connection stays open for the next transfer.
    if (!prepare(QString(), error) || !perform(error)) {
        m_curl.reset();
        return false;
    }
    return true;
}

// Uploads under a temporary name and renames at the end, so a broken transfer leaves the previous
// remote file untouched. For "a.json" the data goes to "a.json.part" first. A failed upload may
// leave that file on the server.
bool FtpClient::store(const QString& local_path, const QString& remote_name, QString* error) {
    QFile file(local_path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    const QString temporary = remote_name + QStringLiteral(".part");
    if (!prepare(temporary, error)) return false;
    CURL* handle = m_curl->get();
    // Sent only after the upload succeeded; RNTO replaces the old file.
    m_curl->set_post_quote({"RNFR " + temporary.toUtf8(), "RNTO " + remote_name.toUtf8()});
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_from_file);
    curl_easy_setopt(handle, CURLOPT_READDATA, &file);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file.size()));
    const bool done = perform(error);
    // Undone on success and failure alike: the rename commands would otherwise run after the next
    // transfer too, and the read pointer would refer to a file object that no longer exists.
    m_curl->set_post_quote({});
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
    return done;
}

// The address is checked first, so a refused one leaves the local file alone. A failed transfer
// does not remove the local file, which may then be incomplete.
bool FtpClient::retrieve(const QString& remote_name, const QString& local_path, QString* error,
                         qint64 max_bytes) {
    if (!prepare(remote_name, error)) return false;
    // Created 0600 before any byte arrives: the download may hold clear passwords.
    if (!make_private_file(local_path, error)) return false;
    QFile file(local_path);
    // Opening the existing file keeps the permissions it was created with.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = file.errorString();
        return false;
    }
    CURL* handle = m_curl->get();
    m_too_large = false;
    // With max_bytes 0 libcurl itself applies no limit, but the write callback refuses the first
    // byte.
    Download download{&file, 0, max_bytes, &m_too_large};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
    // A size the server announces (SIZE) over the limit is refused before RETR.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(max_bytes >= 0 ? max_bytes : 0));
    bool done = perform(error);
    // Both the download record and the file are local to this call, so the handle must not keep
    // pointing at them.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
    // Either the callback or libcurl's own size check may have stopped the transfer; both get the
    // same text in place of libcurl's.
    if (!done && (m_too_large || m_curl->last_result() == CURLE_FILESIZE_EXCEEDED))
        *error = too_large_text(max_bytes);
    // QFile buffers writes, so a full disk may show only here, after libcurl has reported success.
    if (done && !file.flush()) {
        *error = file.errorString();
        done = false;
    }
    return done;
}

// Either source may be absent, and one request from either is enough.
bool FtpClient::_cancel_requested() const {
    return (m_progress != nullptr && m_progress->cancel_requested()) ||
           (m_cancel != nullptr && m_cancel->load());
}

// Runs inside perform, on the thread that called it. A non-zero return makes libcurl end the
// transfer with CURLE_ABORTED_BY_CALLBACK.
int FtpClient::report_progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                               curl_off_t uploaded) {
    auto* client = static_cast<FtpClient*>(self);
    const qint64 moved = downloaded + uploaded;
    // Adds to the count from before this transfer, so successive files add up: 1000 bytes earlier
    // and 500 now store 1500.
    if (client->m_progress != nullptr)
        client->m_progress->bytes.store(client->m_bytes_before + moved);
    // Checked before the idle limit, so a cancel during a stall is reported as a cancel.
    if (client->_cancel_requested()) {
        client->m_cancelled = true;
        return 1;
    }
    // A change in the byte count restarts the clock; only an unbroken stretch without movement
    // longer than idle_ms ends the transfer.
    if (moved != client->m_moved) {
        client->m_moved = moved;
        client->m_since_moved.restart();
    } else if (client->m_since_moved.elapsed() > client->m_timeouts.idle_ms) {
        client->m_idle_expired = true;
        return 1;
    }
    return 0;
}

// Resets the per-transfer state before running, since flags left from an earlier transfer would
// give a later failure the wrong reason.
bool FtpClient::perform(QString* error) {
    if (m_progress != nullptr) m_bytes_before = m_progress->bytes.load();
    // No real count is -1, so the first callback sees a change and restarts the idle clock, even
    // at 0 bytes.
    m_moved = -1;
    m_since_moved.start();
    m_cancelled = false;
    m_idle_expired = false;
    if (m_curl->perform(error)) return true;
    // Both abort reasons share one libcurl result, so the flag set in the callback tells them
    // apart.
    if (m_curl->last_result() == CURLE_ABORTED_BY_CALLBACK && m_cancelled) {
        if (m_progress != nullptr) m_progress->mark_stopped();
        *error = QStringLiteral("已取消");
        return false;
    }
    if (m_curl->last_result() == CURLE_ABORTED_BY_CALLBACK && m_idle_expired) {
        *error =
            QStringLiteral("超过 %1 秒没有收到或发出任何数据").arg(m_timeouts.idle_ms / 1000.0);
        return false;
    }
    if (m_curl->last_result() == CURLE_USE_SSL_FAILED)
        *error = QStringLiteral(
            "FTP服务器不支持TLS加密(AUTH TLS)，已拒绝连接，密码和备份均未发送。"
            "如确需使用明文FTP，请在FTP设置中取消勾选“要求TLS加密(FTPS)”。");
    return false;
}

// May be called repeatedly; without a handle it does nothing.
void FtpClient::quit() {
    // libcurl sends QUIT when the handle that holds the connection is cleaned up.
    m_curl.reset();
}
