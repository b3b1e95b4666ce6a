#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "common/password_protector.h"
#include "support/test_home.h"

class PasswordProtectorTest : public QObject {
    Q_OBJECT

private slots:
    void round_trip_data();
    void round_trip();
    void clear_values_accepted();
    void key_file_private_and_reused();
    void unopenable_values_refused_data();
    void unopenable_values_refused();
};

void PasswordProtectorTest::round_trip_data() {
    QTest::addColumn<QString>("clear");
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii") << QStringLiteral("s3cret!");
    QTest::newRow("chinese and emoji") << QStringLiteral("密码🔑 with spaces");
    QTest::newRow("looks protected") << QStringLiteral("$kv1$abc");
}

void PasswordProtectorTest::round_trip() {
    QFETCH(QString, clear);
    TestHome home;
    const auto protector = PasswordProtector::for_paths(home.paths());
    QString error;
    const auto stored = protector.protect(clear, &error);
    QVERIFY2(stored, qPrintable(error));
    QVERIFY(PasswordProtector::is_protected(*stored));
    // The sealed bytes do not hold the password.
    if (!clear.isEmpty())
        QVERIFY(!QByteArray::fromBase64(stored->mid(5).toLatin1()).contains(clear.toUtf8()));
    // The same password protects differently each time (random nonce).
    QVERIFY(*protector.protect(clear, &error) != *stored);
    QCOMPARE(protector.unprotect(*stored, &error).value_or("<failed>"), clear);
}

void PasswordProtectorTest::clear_values_accepted() {
    TestHome home;
    const auto protector = PasswordProtector::for_paths(home.paths());
    QString error;
    QCOMPARE(protector.unprotect(QStringLiteral("plain-old-password"), &error).value_or("<failed>"),
             QStringLiteral("plain-old-password"));
    // Reading a clear value needs no key: none is created.
    QVERIFY(!QFileInfo::exists(home.paths().settings_file("secret.key")));
}

void PasswordProtectorTest::key_file_private_and_reused() {
    TestHome home;
    QString error;
    const auto stored = PasswordProtector::for_paths(home.paths()).protect("pw", &error);
    QVERIFY(stored);
    const QFileInfo key(home.paths().settings_file("secret.key"));
    QVERIFY(key.exists());
    QCOMPARE(key.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
    // A new protector (a later run) opens what an earlier one stored.
    QCOMPARE(PasswordProtector::for_paths(home.paths()).unprotect(*stored, &error).value_or(""),
             QStringLiteral("pw"));
}

void PasswordProtectorTest::unopenable_values_refused_data() {
    QTest::addColumn<QString>("case_name");
    QTest::newRow("other key") << "other key";
    QTest::newRow("flipped byte") << "flipped byte";
    QTest::newRow("truncated") << "truncated";
    QTest::newRow("not base64") << "not base64";
}

void PasswordProtectorTest::unopenable_values_refused() {
    QFETCH(QString, case_name);
    TestHome home;
    TestHome other;
    QString error;
    QString stored = *PasswordProtector::for_paths(home.paths()).protect("secret", &error);
    const auto protector = PasswordProtector::for_paths(home.paths());
    if (case_name == "other key") {
        QVERIFY(!PasswordProtector::for_paths(other.paths()).unprotect(stored, &error));
        QVERIFY(!error.isEmpty());
        return;
    }
    if (case_name == "flipped byte") {
        QByteArray raw = QByteArray::fromBase64(stored.mid(5).toLatin1());
        raw[raw.size() - 1] = static_cast<char>(raw.at(raw.size() - 1) ^ 1);
        stored = "$kv1$" + QString::fromLatin1(raw.toBase64());
    } else if (case_name == "truncated") {
        stored = stored.left(12);
    } else {
        stored = "$kv1$@@@not base64@@@";
    }
    error.clear();
    QVERIFY(!protector.unprotect(stored, &error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(PasswordProtectorTest)
#include "test_password_protector.moc"
