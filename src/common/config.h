#pragma once

#include <QString>

class AppPaths;

// Configuration values: built-in defaults fixed at build time, each overridable
// by a member of ~/.korvelssh/config.json. The catalogue password and secret may
// be written there clear or protected; they are never printed.
struct Config {
    QString website_url;
    QString hosting_url;
    QString channel_url;
    QString repository_url;
    QString tutorial_url;
    QString rights_notice;
    QString contact_handle;

    QString catalogue_url;
    QString catalogue_user;
    QString catalogue_password;
    QString catalogue_secret;
    qint64 catalogue_period = 300;
    // Optional CA bundle for a catalogue served with a private CA's certificate.
    QString catalogue_ca_file;
    // Optional Base64 Ed25519 public key: when set, a catalogue body is used
    // only with a valid detached signature from the matching secret key.
    QString catalogue_public_key;
    // Optional CA bundle for an FTPS backup server; empty: the system's CAs.
    QString ftp_ca_file;

    QString script_host;

    static Config defaults();
    static Config load(const AppPaths& paths);

    // Derived from the catalogue URL: "api.<domain>", "<domain>", its first path
    // segment and that segment's last dot-separated label.
    QString catalogue_host() const;
    QString catalogue_domain() const;
    QString catalogue_segment() const;
    QString segment_tail() const;
};
