#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <QtGlobal>

// While it lives, no file of this process may grow past limit bytes: a write
// beyond fails with EFBIG, as one on a full disk fails with ENOSPC. SIGXFSZ,
// which would end the process, is ignored meanwhile. Both are restored when
// it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit);
    ~FileSizeLimit();
    Q_DISABLE_COPY(FileSizeLimit)

    // False if the limit could not be set.
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    struct sigaction m_saved_action {};
    bool m_ok = false;
};
