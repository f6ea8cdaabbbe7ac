#pragma once
// A file of random bytes for the copy benchmarks: every block written, so
// there is no hole for a copy to skip.
#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <unistd.h>

inline bool writeRandomFile(const QString& path, int mb)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, 0);
    for (int i = 0; i < mb; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        if (f.write(block) != block.size())
            return false;
    }
    f.flush();
    return ::fsync(f.handle()) == 0;
}
