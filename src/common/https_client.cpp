/*
 * Performs one blocking HTTPS GET through libcurl and collects the result in an HttpsResponse.
 * https_get sets the options, then lends a Transfer on its stack to four callbacks, which run
 * inside perform(). They fill the response's body and headers, restart the idle clock as data
 * comes in, and stop the transfer by their return values. Before stopping it they set a flag, from
 * which https_get afterwards picks the error text in place of libcurl's general one.
 */
#include "common/https_client.h"

#include <QElapsedTimer>

#include "common/curl_easy.h"

namespace {

// Used on the calling thread only, so plain fields are enough; just the cancel flag, which another
// thread sets, is atomic. body and headers point into the response being built.
struct Transfer {
    QByteArray* body = nullptr;
    QList<QPair<QByteArray, QByteArray>>* headers = nullptr;
    qint64 max_body_bytes = 0;
    qint64 idle_timeout_ms = 0;
    QElapsedTimer since_last_byte;
    bool connected = false;
    bool body_too_large = false;
    bool idle_expired = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->since_last_byte.restart();
    // Checked before appending, so the body never grows past the limit, and reaching it exactly is
    // allowed: with a limit of 100 and 90 bytes held, a chunk of 10 is kept and one of 11 refused.
    if (transfer->body->size() + static_cast<qint64>(bytes) > transfer->max_body_bytes) {
        transfer->body_too_large = true;
        // A count other than the one handed in makes libcurl abort the transfer.
        return 0;
    }
    transfer->body->append(data, static_cast<int>(bytes));
    return bytes;
}

size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->since_last_byte.restart();
    const QByteArray line(data, static_cast<int>(size * count));
    // Each response (a redirect's too) starts with its status line.
    if (line.startsWith("HTTP/")) {
        transfer->headers->clear();
    } else {
        const int colon = line.indexOf(':');
        // Skips the blank line that ends the headers and lines without a name. Only the first
        // colon splits, so a value may contain more: "Date: Mon 10:20:30" becomes "date" and "Mon
        // 10:20:30".
        if (colon > 0)
            transfer->headers->append(
                {line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

// Called once the connection (TLS included) stands, before each request is
// sent. The connect time-out covers everything up to here; the idle time-out
// everything after.
int connection_ready(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    // Never set back, so when a redirect opens another connection the idle limit already applies
    // while that one is being made.
    transfer->connected = true;
    // Time spent connecting must not count as idle time.
    transfer->since_last_byte.restart();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls it about once a second in every state (connect and TLS
// handshake included), so a cancel is seen within about a second.
int check_idle(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    // Tested first, so a cancel is reported as such even if the idle limit has passed too. A
    // non-zero return makes libcurl abort.
    if (transfer->cancel != nullptr && transfer->cancel->load()) {
        transfer->cancelled = true;
        return 1;
    }
    if (transfer->connected && transfer->since_last_byte.elapsed() > transfer->idle_timeout_ms) {
        transfer->idle_expired = true;
        return 1;
    }
    return 0;
}

}  // namespace

QByteArray basic_authorization_header(const QString& user, const QString& password) {
    // For user "a" and password "b" the encoded text is "a:b", giving "Authorization: Basic YTpi".
    return "Authorization: Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

HttpsResponse https_get(const HttpsRequest& request) {
    HttpsResponse response;
    CurlEasy curl;
    if (!curl.valid()) {
        response.error = QStringLiteral("libcurl 初始化失败");
        return response;
    }
    CURL* handle = curl.get();
    const QByteArray url = request.url.toUtf8();
    const QByteArray user = request.user.toUtf8();
    const QByteArray password = request.password.toUtf8();
    const QByteArray ca_file = request.ca_file.toLocal8Bit();

    Transfer transfer;
    transfer.body = &response.body;
    transfer.headers = &response.headers;
    transfer.max_body_bytes = request.max_body_bytes;
    transfer.idle_timeout_ms = request.idle_timeout_ms;
    transfer.cancel = request.cancel;
    // Starts the clock before any callback can read it; an unstarted QElapsedTimer has no defined
    // elapsed time.
    transfer.since_last_byte.start();

    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    // Nothing is sent unless libcurl took every option the connection's safety
    // rests on.
    if (!CurlEasy::require(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"),
                           "CURLOPT_PROTOCOLS_STR", &response.error) ||
        !CurlEasy::require(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
                           "CURLOPT_REDIR_PROTOCOLS_STR", &response.error) ||
        !CurlEasy::require(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L),
                           "CURLOPT_SSL_VERIFYPEER", &response.error) ||
        !CurlEasy::require(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L),
                           "CURLOPT_SSL_VERIFYHOST", &response.error) ||
        (!ca_file.isEmpty() &&
         !CurlEasy::require(curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.constData()),
                            "CURLOPT_CAINFO", &response.error)))
        return response;
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
    // The program takes no settings from the environment: no proxy variables.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout_ms));
    // On a redirect to another host libcurl does not pass these credentials on by default.
    if (request.basic_auth) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(handle, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, password.constData());
    }
    for (const QByteArray& header : request.headers) curl.add_header(header);

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, connection_ready);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_idle);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this line check_idle would never run, and neither
    // the idle limit nor a cancel would work.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    QString error;
    if (curl.perform(&error)) {
        // Says only that the exchange finished: a 404 gets here too, so callers must look at
        // status as well.
        response.completed = true;
        response.status = curl.response_code();
        // The string belongs to the curl handle, so it is copied before the handle goes; it stays
        // null when the server sent no such header.
        char* content_type = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
            content_type)
            response.content_type = QByteArray(content_type);
        return response;
    }
    // A failed request hands out no partial data that could be taken for a whole answer.
    response.body.clear();
    response.headers.clear();
    if (transfer.cancelled) {
        response.error = QStringLiteral("已取消");
    } else if (transfer.idle_expired) {
        // Dividing by 1000.0 keeps fractions: 1500 ms reads as 1.5 seconds.
        response.error =
            QStringLiteral("超过 %1 秒未收到数据").arg(request.idle_timeout_ms / 1000.0);
    } else if (transfer.body_too_large) {
        response.error = QStringLiteral("响应内容超过 %1 字节的上限").arg(request.max_body_bytes);
    } else {
        response.error = error;
    }
    return response;
}

QByteArray header_value(const HttpsResponse& response, const QByteArray& name) {
    // The comparison is exact, and read_header stored the names in lower case, so "Content-Type"
    // would find nothing.
    for (const auto& header : response.headers)
        if (header.first == name) return header.second;
    return QByteArray();
}
