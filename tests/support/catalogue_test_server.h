#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "common/config.h"

// Runs scripts/catalogue_server.py on 127.0.0.1 with a free port, behind a
// certificate from a CA made for this run (openssl, into a temporary folder).
// It signs every body with an Ed25519 key pair made for the run as well.
// The server records every request; set_control() tells it how to answer.
class CatalogueTestServer {
public:
    struct Options {
        QString user = QStringLiteral("korvel");
        QString password = QStringLiteral("korvel-catalogue");
        QString secret = QStringLiteral("KorvelSecret14");
        qint64 period = 300;
        QString catalogue_file;  // empty: scripts/sample_catalogue.txt
        QStringList extra_args;
    };

    CatalogueTestServer() = default;
    ~CatalogueTestServer();
    Q_DISABLE_COPY(CatalogueTestServer)

    bool start(const Options& options, QString* error);
    void stop();

    quint16 port() const { return m_port; }
    QString url(const QString& path = QStringLiteral("/korvel.cmds/commands.txt")) const;
    // The CA that signed the server's certificate, and another one that did not.
    QString ca_file() const;
    QString other_ca_file() const;
    // Base64 public key of the pair the server signs with, and of another pair.
    QString public_key() const { return m_public_key; }
    QString other_public_key() const { return m_other_public_key; }
    QString dir() const { return m_dir.path(); }

    // Config::defaults() pointed at this server, trusting its CA.
    Config config() const;

    // {"default": {...}, "sequence": [{...}, ...]}: see docs/catalogue_server.md.
    bool set_control(const QJsonObject& control);
    // Every request since the last clear: path, headers as [name, value] pairs,
    // and the server's verdicts auth_ok, signed, timestamp_ok, signature_ok.
    QList<QJsonObject> requests() const;
    void clear_requests();

private:
    bool make_certificates(QString* error);
    bool make_key_pair(const QString& name, QString* public_key, QString* error);

    Options m_options;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_public_key;
    QString m_other_public_key;
    int m_control_generation = 0;
};
