#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>

// One HTTPS GET: full certificate and host-name verification (optionally against
// a private CA bundle), redirects followed on HTTPS only, any content coding
// removed, and two waits bounded: the connect (TCP and TLS handshake) and the
// gap between two received bytes. The whole request has no time limit, so a
// server that keeps sending slowly is not cut off.
struct HttpsRequest {
    QString url;
    // Extra request lines "Name: value"; they replace libcurl's own of that name.
    QList<QByteArray> headers;
    // Basic authentication sent with the first request (not after a challenge).
    bool basic_auth = false;
    QString user;
    QString password;
    // PEM bundle of trusted CAs; empty means the system's store.
    QString ca_file;
    int connect_timeout_ms = 15000;
    // Longest wait without a new byte once connected.
    int idle_timeout_ms = 15000;
    // Bodies larger than this are refused rather than held in memory.
    qint64 max_body_bytes = 16 * 1024 * 1024;
    long max_redirects = 10;
    // When set (by another thread), the request stops within about a second,
    // whatever state it is in, with the error "已取消".
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpsResponse {
    // True when a complete response arrived (whatever its status).
    bool completed = false;
    long status = 0;
    QByteArray body;
    // The final response's header lines (after any redirect), names in lower
    // case, values trimmed.
    QList<QPair<QByteArray, QByteArray>> headers;
    // The Content-Type header as sent, empty without one.
    QByteArray content_type;
    // libcurl's error text, or ours for a time-out or an oversized body.
    QString error;
};

// "Authorization: Basic <base64 of UTF-8 user:password>", for requests that set
// the header themselves.
QByteArray basic_authorization_header(const QString& user, const QString& password);

HttpsResponse https_get(const HttpsRequest& request);

// The value of the first header called name (lower case), or a null array.
QByteArray header_value(const HttpsResponse& response, const QByteArray& name);
