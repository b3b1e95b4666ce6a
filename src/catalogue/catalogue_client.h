#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>

#include "common/config.h"

struct HttpsResponse;

// Time-outs of the catalogue requests. Each bounds the connect and every wait
// for data, not the whole request.
struct CatalogueTimeouts {
    int signed_first_ms = 15000;
    int signed_second_ms = 20000;
    int plain_first_ms = 10000;
    int plain_second_ms = 15000;
};

// Fetches the command catalogue from the catalogue server: the signed request
// (with its optional scrambled envelope) and, when that yields no lines, the
// plain one. Every outcome is reported as console lines; nothing here shows a
// box or writes to disk. Runs on the calling thread and blocks it.
//
// With catalogue_public_key configured, a body is used only when the response
// carries a valid detached Ed25519 signature over the body's bytes, Base64 in
// the signature_header; anything else is refused with a console line.
class CatalogueClient {
public:
    static constexpr const char* signature_header = "X-Catalogue-Signature";

    explicit CatalogueClient(const Config& config, const CatalogueTimeouts& timeouts = {});

    // The catalogue's lines for the panel: the signed retrieval, then the plain
    // one if that gave no lines. Empty when neither produced any.
    QStringList fetch_lines() const;

    // The signed retrieval: two attempts with the same timestamp and signature.
    std::optional<QStringList> get_encrypted_config() const;
    // The plain retrieval: Basic authentication only, no unscrambling.
    std::optional<QStringList> get_plain_config() const;

    // Set from another thread, it ends the request under way within about a
    // second and stops every later attempt (the retrieval yields nothing).
    // The flag must outlive this client.
    void set_cancel_flag(const std::atomic<bool>* cancel) { m_cancel = cancel; }

    // Tests pin the clock (Unix seconds).
    void set_clock(std::function<qint64()> now_seconds) { m_now = std::move(now_seconds); }

    // Whole signature periods since the epoch, in decimal.
    static QString timestamp_for(qint64 unix_seconds, qint64 period);
    // Lowercase hex HMAC-SHA256 keyed with the secret over "{secret}:{timestamp}".
    static QString signature_for(const QString& secret, const QString& timestamp);

    // Body -> text: the first encoding that accepts it, unscrambled when it
    // starts with "ENCRYPTED:". Nothing when unscrambling fails.
    static std::optional<QString> decrypt_content(const QByteArray& encrypted_content,
                                                  const QString& secret);
    // Envelope payload (Base64 of the text XOR-ed with the key) -> text.
    static std::optional<QString> _xor_decrypt(const QString& encrypted_text, const QString& key);
    // Body -> lines, in the first encoding that accepts it.
    static std::optional<QStringList> parse_binary_content(const QByteArray& content_bytes);

private:
    // True when no public key is configured or the body's signature verifies.
    bool _signature_accepted(const HttpsResponse& response) const;
    std::optional<QStringList> _signed_body_lines(const QByteArray& body) const;
    std::optional<QStringList> _plain_body_lines(const QByteArray& body) const;

    bool _cancelled() const { return m_cancel != nullptr && m_cancel->load(); }

    Config m_config;
    CatalogueTimeouts m_timeouts;
    const std::atomic<bool>* m_cancel = nullptr;
    std::function<qint64()> m_now;
};
