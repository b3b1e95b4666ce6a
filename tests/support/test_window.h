#pragma once

#include <QJsonObject>
#include <QString>

class TestHome;

// Writes ~/.korvelssh/config.json for a test window: the catalogue points at a
// local port where nothing listens (so start-up does not wait on the network)
// unless catalogue_url is given. extra adds (or replaces) members.
void write_test_config(const TestHome& home, const QString& catalogue_url = QString(),
                       const QString& ca_file = QString(), const QJsonObject& extra = {});
