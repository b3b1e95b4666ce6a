#pragma once

#include <QByteArray>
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
    // Runs the transfer; on failure, fills *error with libcurl's own text.
    bool perform(QString* error);
    long response_code() const;

private:
    CURL* m_handle = nullptr;
    curl_slist* m_headers = nullptr;
    char m_error_buffer[CURL_ERROR_SIZE] = {};
};
