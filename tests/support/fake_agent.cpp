/*
 * Launches the agent script on construction and waits for its first output line; records() later
 * reads the log that script was told to write.
 */
#include "support/fake_agent.h"

#include <QDeadlineTimer>
#include <QFile>

FakeAgent::FakeAgent(const QString& dir, const QString& public_key)
    : m_socket(dir + QStringLiteral("/agent.sock")), m_record(dir + QStringLiteral("/agent.log")) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(KORVEL_TEST_DIR "/support/fake_agent.py"), QStringLiteral("--socket"),
         m_socket, QStringLiteral("--key"), public_key, QStringLiteral("--record"), m_record,
         QStringLiteral("--lifetime"), QStringLiteral("600")});
    QByteArray out;
    // One limit of 30 seconds covers all the reads together, however many pieces the line comes
    // in.
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && !out.contains('\n')) {
        if (!m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
        out += m_process.readAllStandardOutput();
    }
    // Stays false after a timeout or an early exit without that word, so check started() first.
    m_started = out.startsWith("READY");
}

FakeAgent::~FakeAgent() {
    m_process.kill();
    m_process.waitForFinished(5000);
}

QStringList FakeAgent::records() const {
    QFile file(m_record);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
