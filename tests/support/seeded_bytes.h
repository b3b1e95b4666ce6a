#pragma once

#include <QByteArray>

// size bytes that look random and are the same for the same seed on every
// machine and run (std::mt19937_64, whose output the C++ standard fixes):
// a stream that fails can be replayed from its seed.
QByteArray seeded_bytes(quint64 seed, int size);
