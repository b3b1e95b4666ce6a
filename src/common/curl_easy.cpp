/*
 * Owns a libcurl easy handle together with the lists and error buffer it points to, and turns
 * transfer results into readable text. Options go on the handle before perform(), and the result
 * and response code are read after it.
 */
#include "common/curl_easy.h"

CurlEasy::CurlEasy() : m_handle(curl_easy_init()) {
    if (m_handle) {
        curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_error_buffer);
        // Keeps libcurl from using signals for its time-outs, which matters when transfers run on
        // several threads.
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    }
}

CurlEasy::~CurlEasy() {
    if (m_handle) curl_easy_cleanup(m_handle);
    if (m_headers) curl_slist_free_all(m_headers);
    if (m_post_quote) curl_slist_free_all(m_post_quote);
}

void CurlEasy::set_post_quote(const QList<QByteArray>& commands) {
    curl_slist* list = nullptr;
    for (const QByteArray& command : commands) list = curl_slist_append(list, command.constData());
    // The handle gets the new list before the old one is freed, so it never points to freed
    // memory.
    if (m_handle) curl_easy_setopt(m_handle, CURLOPT_POSTQUOTE, list);
    if (m_post_quote) curl_slist_free_all(m_post_quote);
    m_post_quote = list;
}

void CurlEasy::add_header(const QByteArray& line) {
    m_headers = curl_slist_append(m_headers, line.constData());
}

bool CurlEasy::perform(QString* error) {
    if (!m_handle) {
        if (error) *error = QStringLiteral("libcurl 初始化失败");
        return false;
    }
    if (m_headers) curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers);
    // libcurl may fail without writing to the buffer; clearing it keeps an earlier transfer's text
    // from being reported and lets the generic text step in.
    m_error_buffer[0] = '\0';
    const CURLcode code = curl_easy_perform(m_handle);
    m_last_result = code;
    if (code == CURLE_OK) return true;
    if (error) {
        *error = m_error_buffer[0] ? QString::fromUtf8(m_error_buffer)
                                   : QString::fromUtf8(curl_easy_strerror(code));
    }
    return false;
}

bool CurlEasy::require(CURLcode result, const char* option, QString* error) {
    if (result == CURLE_OK) return true;
    if (error)
        *error = QStringLiteral("libcurl 拒绝了安全选项 %1: %2")
                     .arg(QLatin1String(option), QString::fromUtf8(curl_easy_strerror(result)));
    return false;
}

// Stays 0 without a handle or when no response code was received.
long CurlEasy::response_code() const {
    long code = 0;
    if (m_handle) curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}
