#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs tests/support/fake_agent.py: an SSH agent on the Unix socket
// dir/agent.sock that offers the key of public_key (an OpenSSH .pub file) and
// never answers a signing request, as an agent waiting for its user's
// confirmation. Ended in the destructor.
class FakeAgent {
public:
    FakeAgent(const QString& dir, const QString& public_key);
    ~FakeAgent();
    Q_DISABLE_COPY(FakeAgent)

    bool started() const { return m_started; }
    QString socket() const { return m_socket; }
    // The requests it got: "identities", "sign", and "closed" once a client
    // that asked for a signature let go of its connection.
    QStringList records() const;

private:
    QString m_socket;
    QString m_record;
    QProcess m_process;
    bool m_started = false;
};
