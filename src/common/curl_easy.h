#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <curl/curl.h>

// One libcurl easy handle with its header list and error buffer; nothing else
// in the program frees either.
class CurlEasy {
public:
    CurlEasy();
    ~CurlEasy();
    Q_DISABLE_COPY(CurlEasy)

    CURL* get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }

    // Adds "Name: value" to the request headers (sent once perform() runs).
    void add_header(const QByteArray& line);
    // Commands sent after a successful transfer (CURLOPT_POSTQUOTE); an empty
    // list sends none.
    void set_post_quote(const QList<QByteArray>& commands);
    // Runs the transfer; on failure, fills *error with libcurl's own text.
    bool perform(QString* error);
    // The result of the last perform().
    CURLcode last_result() const { return m_last_result; }
    long response_code() const;

    // For the result of setting an option the transfer's safety rests on
    // (protocols, verification, TLS level, CA file): false with the option's
    // name and libcurl's reason in *error when libcurl refused it, so that the
    // caller stops instead of running a weaker transfer.
    static bool require(CURLcode result, const char* option, QString* error);

private:
    CURL* m_handle = nullptr;
    curl_slist* m_headers = nullptr;
    curl_slist* m_post_quote = nullptr;
    char m_error_buffer[CURL_ERROR_SIZE] = {};
    CURLcode m_last_result = CURLE_OK;
};
