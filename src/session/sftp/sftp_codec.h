#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <vector>

// SFTP version 3 packets to and from bytes. Pure functions and plain values:
// no I/O, no state, no locking; nothing here blocks. A packet's bytes here are
// what follows its four-byte length.
namespace SftpCodec {

enum Type : uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kStat = 17,
    kRename = 18,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

enum Status : uint32_t {
    kOk = 0,
    kEof = 1,
    kNoSuchFile = 2,
    kPermissionDenied = 3,
    kFailure = 4,
};

enum OpenFlags : uint32_t {
    kOpenRead = 0x01,
    kOpenWrite = 0x02,
    kOpenCreate = 0x08,
    kOpenTruncate = 0x10,
    kOpenExclusive = 0x20,
};

enum AttrFlags : uint32_t {
    kAttrSize = 0x01,
    kAttrUidGid = 0x02,
    kAttrPermissions = 0x04,
    kAttrTimes = 0x08,
    kAttrExtended = 0x80000000u,
};

struct Attributes {
    bool has_size = false;
    quint64 size = 0;
    bool has_permissions = false;
    uint32_t permissions = 0;  // mode bits, file type included
};

struct Name {
    QByteArray name;  // the server's bytes
    Attributes attributes;
};

// One reply from the server.
struct Reply {
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t status = kOk;  // of a status reply
    QString message;        // of a status reply, the server's text
    QByteArray handle;      // of a handle reply
    QByteArray data;        // of a data reply
    Attributes attributes;  // of an attributes reply
    std::vector<Name> names;
};

// The version reply's contents.
struct Version {
    uint32_t version = 0;
    bool posix_rename = false;  // posix-rename@openssh.com, version "1"
};

// Field writers.
void put_u32(QByteArray* out, uint32_t value);
void put_u64(QByteArray* out, quint64 value);
void put_string(QByteArray* out, const char* data, int size);
void put_string(QByteArray* out, const QByteArray& bytes);
// Attributes with only the permission bits (flags 0 when mode < 0).
void put_permissions(QByteArray* out, int mode);

// A whole packet, length included: type, id (unless it is INIT) and body.
QByteArray packet(uint8_t type, uint32_t id, const QByteArray& body);
QByteArray init_packet(uint32_t version);

// Parses a version packet. False if it is not one or is malformed.
bool decode_version(const char* data, int size, Version* version);
// Parses a reply packet (status, handle, data, name, attrs, extended reply).
// False with the reason if it is malformed or of another type; a name reply
// holding a name with a NUL byte in it counts as malformed.
bool decode_reply(const char* data, int size, Reply* reply, QString* error);

// "TEXT (SFTP CODE)" for a status reply; the server's text as given.
QString status_text(const Reply& reply);

}  // namespace SftpCodec
